#include "app/calls.h"

#include <map>
#include <string>

namespace tazu::app {

const std::vector<Signature>& signatures() {
  static const std::vector<Signature> t = {
      // Status and identity.
      {"Version", {}},
      {"Status", {}},
      {"NewPassword", {}},

      // Sessions.
      {"Connect",
       {{"id", Kind::Text}, {"password", Kind::Text}, {"codecs", Kind::Texts},
        {"acceptChangedKey", Kind::Flag}}},
      {"End", {{"sid", Kind::Text}}},
      {"Sessions", {}},
      {"Answer", {{"sid", Kind::Text}, {"allow", Kind::Flag}, {"rights", Kind::Rights}}},
      {"Input", {{"sid", Kind::Text}, {"event", Kind::Record}}},
      {"ShowDisplay", {{"sid", Kind::Text}, {"display", Kind::Text}}},
      {"SetSound", {{"sid", Kind::Text}, {"on", Kind::Flag}}},
      {"Restart", {{"sid", Kind::Text}}},
      {"RequestKey", {{"sid", Kind::Text}}},
      {"MediaURL", {{"sid", Kind::Text}}},
      {"Chat", {{"sid", Kind::Text}, {"text", Kind::Text}}},

      // Files and printing.
      {"SendFiles", {{"sid", Kind::Text}, {"title", Kind::Text}}},
      {"ListFiles", {{"sid", Kind::Text}, {"path", Kind::Text}}},
      {"GetFile", {{"sid", Kind::Text}, {"path", Kind::Text}}},
      {"CancelFile", {{"sid", Kind::Text}, {"transfer", Kind::Number32}}},
      {"PrintJob", {{"path", Kind::Text}}},
      {"SaveJob", {{"path", Kind::Text}, {"title", Kind::Text}}},

      // Address book.
      {"Book", {}},
      {"AddToBook", {{"id", Kind::Text}, {"name", Kind::Text}}},
      {"RemoveFromBook", {{"id", Kind::Text}}},
      {"Recent", {}},
      {"ClearRecent", {}},

      // Settings.
      {"Settings", {}},
      {"SetName", {{"name", Kind::Text}}},
      {"SetViewer", {{"prefs", Kind::Viewer}}},
      {"SetUnattended",
       {{"password", Kind::Text}, {"repeat", Kind::Text}, {"rights", Kind::Rights}}},
      {"RemoveUnattended", {}},
      {"AddPrinter", {}},
      {"RemovePrinter", {}},
      {"Dictionary", {{"code", Kind::Text}}},
  };
  return t;
}

namespace {

const Signature* find(std::string_view name) {
  static const std::map<std::string_view, const Signature*, std::less<>> byName = [] {
    std::map<std::string_view, const Signature*, std::less<>> m;
    for (const Signature& s : signatures()) m[s.name] = &s;
    return m;
  }();
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

// What an argument of this kind must be, for the error's sentence.
const char* expected(Kind k) {
  switch (k) {
    case Kind::Text: return "a text";
    case Kind::Flag: return "true or false";
    case Kind::Texts: return "a list of texts";
    case Kind::Rights:
      return "an object whose rights (control, files, clipboard, sound, print, restart) are true or "
             "false";
    case Kind::Viewer: return "an object with share_clipboard and accept_files, each true or false";
    case Kind::Record: return "an object";
    case Kind::Number32: return "a whole number from 0 to 4294967295";
  }
  return "";
}

bool fits(Kind k, const Json& v) {
  switch (k) {
    case Kind::Text: return v.is_string();
    case Kind::Flag: return v.is_boolean();
    case Kind::Texts:
      if (!v.is_array()) return false;
      for (const Json& e : v)
        if (!e.is_string()) return false;
      return true;
    case Kind::Rights: {
      if (!v.is_object()) return false;
      for (const char* key : {"control", "files", "clipboard", "sound", "print", "restart"})
        if (v.contains(key) && !v[key].is_boolean()) return false;
      return true;
    }
    case Kind::Viewer:
      return v.is_object() && v.contains("share_clipboard") && v["share_clipboard"].is_boolean() &&
             v.contains("accept_files") && v["accept_files"].is_boolean();
    case Kind::Record: return v.is_object();
    case Kind::Number32:
      return v.is_number_unsigned() && v.get<uint64_t>() <= 0xffffffffu;
  }
  return false;
}

// The method's name as the sentences quote it: a name the page made up may
// hold anything, so it is shown escaped and cut short.
std::string quoted(std::string_view name) {
  constexpr size_t kShown = 64;
  std::string shown(name.substr(0, kShown));
  std::string q = Json(shown).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (name.size() > kShown) q.insert(q.size() - 1, "…");
  return q;
}

std::string argumentList(const Signature& m) {
  std::string s;
  for (const Param& p : m.params) {
    if (!s.empty()) s += ", ";
    s += p.name;
  }
  return s;
}

}  // namespace

Result<const Signature*> checkCall(std::string_view name, const Json& args) {
  const Signature* m = find(name);
  if (!m) return fail(Error("There is no method " + quoted(name) + "."));
  const std::string method(m->name);
  if (!args.is_array())
    return fail(Error(method + ": the arguments must come as a list."));
  if (args.size() != m->params.size()) {
    if (m->params.empty())
      return fail(Error(method + " takes no arguments; it was given " +
                        std::to_string(args.size()) + "."));
    return fail(Error(method + " takes " + std::to_string(m->params.size()) +
                      (m->params.size() == 1 ? " argument (" : " arguments (") + argumentList(*m) +
                      "); it was given " + std::to_string(args.size()) + "."));
  }
  for (size_t i = 0; i < m->params.size(); ++i) {
    const Param& p = m->params[i];
    if (!fits(p.kind, args[i]))
      return fail(Error(method + ": " + p.name + " must be " + expected(p.kind) + "."));
  }
  return m;
}

}  // namespace tazu::app
