#pragma once
// The dialogs of the configuration window as form classes. A form knows its fields (name =
// the store name, caption, kind), reads the initial strings from the live object, parses
// and checks strings from the page, and commits them to the object all at once or not at
// all. Nothing here knows about HTTP or JSON; the console only carries the strings.
//
// Every form runs on the main thread, which owns the objects it edits.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ui {

// Field values as the page shows and sends them, by field name.
using Values = std::map<std::string, std::string>;

// The first field that did not parse, with the message that the page shows beside it.
struct FormError {
    std::string field;
    std::string message;
};

// The platform's parse messages and the range messages of the checks added to them.
inline constexpr const char* kNotPositive = "Please enter a positive integer.";
inline constexpr const char* kNotInteger = "Please enter an integer.";
inline constexpr const char* kNotChoice = "Please select one of the choices.";
inline constexpr const char* kNotCheck = "Please tick or clear the box.";
std::string RangeMessage(long long low, long long high);

// An unsigned decimal number as the dialogs' unsigned edits take it: blanks around it,
// digits only, at most 32 bits.
std::optional<uint32_t> ParseUnsigned(const std::string& text);
// A signed decimal number (optional sign), 32 bits.
std::optional<int32_t> ParseSigned(const std::string& text);

enum class FieldKind { Check, Unsigned, Signed, Text, Password, Radio, Combo, Status };

struct FieldSpec {
    std::string name;      // store name, and the key the page sends
    FieldKind kind;
    std::string caption;   // with '&' before the access key, as the dialog shows it
    std::string group;     // the group box it sits in ("" = none)
    std::string suffix;    // text after an edit ("seconds")
    std::vector<std::string> choices;  // radio buttons, in value order
};

// One field of a form bound to an object of type T: how to show it, how to check a string
// for it, and how to store a checked string.
template <class T> struct Binding {
    FieldSpec spec;
    std::function<std::string(T&)> get;
    // Returns the message when text is not acceptable.
    std::function<std::optional<std::string>(const std::string& text)> check;
    std::function<void(T&, const std::string& text)> set;
};

// Field checks shared by the forms.
std::optional<std::string> CheckFlag(const std::string& text);
std::function<std::optional<std::string>(const std::string&)> CheckChoice(size_t count);
std::function<std::optional<std::string>(const std::string&)> CheckUnsigned(uint32_t low, uint32_t high);
std::function<std::optional<std::string>(const std::string&)> CheckSigned(int32_t low, int32_t high);
inline std::optional<std::string> CheckAny(const std::string&) { return std::nullopt; }

// A form over objects of type T: its title, fields in the order they are shown, and the
// order in which they are exchanged (the first field of that order that fails is the one
// reported).
template <class T> class Form {
public:
    std::string title;
    std::vector<Binding<T>> fields;
    std::vector<std::string> exchangeOrder;  // empty: the order of fields

    Values Load(T& object) const {
        Values v;
        for (const auto& f : fields)
            if (f.get) v[f.spec.name] = f.get(object);
        return v;
    }

    // Checks every given field; fields left out keep the object's values. Commits nothing
    // unless all of them are acceptable.
    bool Check(const Values& in, FormError& error) const {
        for (const Binding<T>* f : Ordered()) {
            auto it = in.find(f->spec.name);
            if (it == in.end() || !f->check) continue;
            if (auto msg = f->check(it->second)) {
                error = {f->spec.name, *msg};
                return false;
            }
        }
        return true;
    }

    void Commit(T& object, const Values& in) const {
        for (const Binding<T>* f : Ordered()) {
            auto it = in.find(f->spec.name);
            if (it != in.end() && f->set) f->set(object, it->second);
        }
    }

    bool Apply(T& object, const Values& in, FormError& error) const {
        if (!Check(in, error)) return false;
        Commit(object, in);
        return true;
    }

    std::vector<FieldSpec> Specs() const {
        std::vector<FieldSpec> out;
        for (const auto& f : fields) out.push_back(f.spec);
        return out;
    }

private:
    std::vector<const Binding<T>*> Ordered() const {
        std::vector<const Binding<T>*> out;
        if (exchangeOrder.empty()) {
            for (const auto& f : fields) out.push_back(&f);
            return out;
        }
        for (const auto& name : exchangeOrder)
            for (const auto& f : fields)
                if (f.spec.name == name) out.push_back(&f);
        return out;
    }
};

std::string FlagText(int32_t v);

}  // namespace ui
