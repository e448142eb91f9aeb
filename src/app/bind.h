// The page's way into the facade: a call names a method of App and carries
// its arguments as a JSON list, in the order the method takes them; the
// answer is the method's result as JSON (null for a method without one) or
// the exact text of its error, which the page shows after translating it.
//
// Everything the page sends is checked here before App sees it: an unknown
// method is refused, and a call with too few or too many arguments, or one
// of the wrong type, gets a sentence that names the method and the argument.
// Nothing in a call chooses a file to read or write beyond what the method
// is for (the language code of Dictionary, the print-job paths, which App
// checks against their folder).
//
// Threads: call may run on any thread, several at the same time; a method
// may block as long as App's method does (Connect up to 30 s, Book up to 5 s,
// a dialog until the user closes it), so the window never runs it on the
// thread that draws.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "base/json.h"

namespace tazu::app {

// The events App raises for the page, by name.
inline constexpr std::array<std::string_view, 8> kEvents = {
    "status", "password", "session", "prompt", "chat", "transfer", "printjob", "notice",
};

// Runs `method` with the positional arguments `args` (a JSON list).
Result<Json> call(App& app, std::string_view method, const Json& args);

// The names of every method the page may call, in the facade's order.
std::vector<std::string_view> methods();

}  // namespace tazu::app
