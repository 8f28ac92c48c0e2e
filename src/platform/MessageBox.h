#pragma once
// Messages that the administrator must see. Without a console window they go to standard
// error, one line each with their title; a console may install its own presenter.

#include <functional>
#include <string>

void ShowMessageBox(const std::string& text, const std::string& title = "Torvane");
void SetMessageBoxPresenter(std::function<void(const std::string&, const std::string&)> presenter);
