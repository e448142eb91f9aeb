// The page's calls as they are checked before the facade sees them: every
// method the page may call, with the name and kind of each of its
// positional arguments, and the check of one call against them. bind.h
// runs a call that passes; nothing here needs the facade, so the check can
// be tried on its own.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tazu::app {

// What an argument must be.
enum class Kind { Text, Flag, Texts, Rights, Viewer, Record, Number32 };

struct Param {
  const char* name;
  Kind kind;
};

struct Signature {
  std::string_view name;
  std::vector<Param> params;
};

// Every method, in the facade's order.
const std::vector<Signature>& signatures();

// The method a call names, when `args` is a list of exactly its arguments,
// each of its kind; otherwise the sentence the page shows, which names the
// method (a made-up name escaped and cut short) and the argument.
Result<const Signature*> checkCall(std::string_view method, const Json& args);

}  // namespace tazu::app
