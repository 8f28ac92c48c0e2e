/*
 * Passes an administrator message to the installed presenter, or else writes one flushed "title:
 * text" line to standard error. One lock covers both showing and replacing, so a message never
 * sees the presenter swapped mid-call.
 */
#include "platform/MessageBox.h"

#include "platform/ThreadSafety.h"

#include <cstdio>
#include <mutex>

namespace {
tv::Mutex g_lock;
std::function<void(const std::string&, const std::string&)>& Presenter() {
    static std::function<void(const std::string&, const std::string&)> p;
    return p;
}
}  // namespace

void ShowMessageBox(const std::string& text, const std::string& title) {
    tv::LockGuard<tv::Mutex> g(g_lock);
    if (Presenter()) {
        Presenter()(text, title);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
}

void SetMessageBoxPresenter(std::function<void(const std::string&, const std::string&)> presenter) {
    tv::LockGuard<tv::Mutex> g(g_lock);
    // An empty function puts messages back on standard error, since ShowMessageBox tests the
    // presenter before calling it.
    Presenter() = std::move(presenter);
}
