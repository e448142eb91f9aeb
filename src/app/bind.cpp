/*
 * Runs the application's methods by name with JSON arguments. A fixed table pairs a method's name
 * with the kinds of its arguments and a handler; call() looks the name up, checks the length of
 * the list and then its entries, and only then runs the handler on the App. Handlers therefore
 * convert their arguments without checks of their own and must be reached through call(). Failures
 * of the checks and of the App come back as the error of a Result, and a method with nothing to
 * return gives a null Json.
 */
#include "app/bind.h"

#include <functional>
#include <map>
#include <string>

namespace tazu::app {
namespace {

// What an argument must be.
enum class Kind { Text, Flag, Texts, Rights, Viewer, Record, Number32 };

// Arguments are matched by position; the name serves only the error sentences.
struct Param {
  const char* name;
  Kind kind;
};

using Handler = std::function<Result<Json>(App&, const Json&)>;

// The handler may read j[0] up to the number of params and no further, since call() has checked
// exactly those.
struct Method {
  std::string_view name;
  std::vector<Param> params;
  Handler run;
};

// Success carries no value, so it becomes a null Json.
Result<Json> fromStatus(const tazu::Status& st) {
  if (!st) return fail(st.error());
  return Json();
}

// Starts from an explicit array so that no items give [] and not null.
template <class T>
Json list(const std::vector<T>& items) {
  Json j = Json::array();
  for (const T& item : items) j.push_back(toJson(item));
  return j;
}

// Rights the page sends: a right that is left out is not granted.
session::Rights rightsOf(const Json& j) {
  // Starting from none is what makes a missing right a refused one: {"control": true} grants
  // control alone. The result can be dropped because fits() has already checked the shape.
  session::Rights r = session::Rights::None();
  (void)session::rightsFromJson(j, r);
  return r;
}

// get() throws if the value is not a string, so use it only on arguments declared as Kind::Text.
std::string text(const Json& j) { return j.get<std::string>(); }

// Built on the first call and never changed, so pointers to its entries stay valid. The order of
// an entry's params must agree with the indexes its handler uses, and their kinds with the
// conversions.
const std::vector<Method>& table() {
  static const std::vector<Method> t = {
      // Status and identity.
      {"Version", {}, [](App& a, const Json&) -> Result<Json> { return Json(a.Version()); }},
      {"Status", {}, [](App& a, const Json&) -> Result<Json> { return toJson(a.Status()); }},
      {"NewPassword", {}, [](App& a, const Json&) -> Result<Json> { return Json(a.NewPassword()); }},

      // Sessions.
      {"Connect",
       {{"id", Kind::Text}, {"password", Kind::Text}, {"codecs", Kind::Texts},
        {"acceptChangedKey", Kind::Flag}},
       [](App& a, const Json& j) -> Result<Json> {
         auto sid = a.Connect(text(j[0]), text(j[1]), j[2].get<std::vector<std::string>>(),
                              j[3].get<bool>());
         if (!sid) return fail(sid.error());
         return Json(*sid);
       }},
      {"End", {{"sid", Kind::Text}},
       [](App& a, const Json& j) -> Result<Json> {
         a.End(text(j[0]));
         return Json();
       }},
      {"Sessions", {}, [](App& a, const Json&) -> Result<Json> { return list(a.Sessions()); }},
      {"Answer", {{"sid", Kind::Text}, {"allow", Kind::Flag}, {"rights", Kind::Rights}},
       [](App& a, const Json& j) -> Result<Json> {
         // The rights must be sent even when the answer is no; an empty object will do.
         a.Answer(text(j[0]), j[1].get<bool>(), rightsOf(j[2]));
         return Json();
       }},
      {"Input", {{"sid", Kind::Text}, {"event", Kind::Record}},
       [](App& a, const Json& j) { return fromStatus(a.Input(text(j[0]), j[1])); }},
      {"ShowDisplay", {{"sid", Kind::Text}, {"display", Kind::Text}},
       [](App& a, const Json& j) { return fromStatus(a.ShowDisplay(text(j[0]), text(j[1]))); }},
      {"SetSound", {{"sid", Kind::Text}, {"on", Kind::Flag}},
       [](App& a, const Json& j) { return fromStatus(a.SetSound(text(j[0]), j[1].get<bool>())); }},
      {"Restart", {{"sid", Kind::Text}},
       [](App& a, const Json& j) { return fromStatus(a.Restart(text(j[0]))); }},
      {"RequestKey", {{"sid", Kind::Text}},
       [](App& a, const Json& j) -> Result<Json> {
         a.RequestKey(text(j[0]));
         return Json();
       }},
      {"MediaURL", {{"sid", Kind::Text}},
       [](App& a, const Json& j) -> Result<Json> { return Json(a.MediaURL(text(j[0]))); }},
      {"Chat", {{"sid", Kind::Text}, {"text", Kind::Text}},
       [](App& a, const Json& j) -> Result<Json> {
         auto m = a.Chat(text(j[0]), text(j[1]));
         if (!m) return fail(m.error());
         return chat::toJson(*m);
       }},

      // Files and printing.
      {"SendFiles", {{"sid", Kind::Text}, {"title", Kind::Text}},
       [](App& a, const Json& j) { return fromStatus(a.SendFiles(text(j[0]), text(j[1]))); }},
      {"ListFiles", {{"sid", Kind::Text}, {"path", Kind::Text}},
       [](App& a, const Json& j) { return a.ListFiles(text(j[0]), text(j[1])); }},
      {"GetFile", {{"sid", Kind::Text}, {"path", Kind::Text}},
       [](App& a, const Json& j) { return fromStatus(a.GetFile(text(j[0]), text(j[1]))); }},
      {"CancelFile", {{"sid", Kind::Text}, {"transfer", Kind::Number32}},
       [](App& a, const Json& j) -> Result<Json> {
         // The check for Number32 has bounded the value, so the conversion can't wrap round to
         // another transfer's number.
         a.CancelFile(text(j[0]), j[1].get<uint32_t>());
         return Json();
       }},
      {"PrintJob", {{"path", Kind::Text}},
       [](App& a, const Json& j) { return fromStatus(a.PrintJob(text(j[0]))); }},
      {"SaveJob", {{"path", Kind::Text}, {"title", Kind::Text}},
       [](App& a, const Json& j) { return fromStatus(a.SaveJob(text(j[0]), text(j[1]))); }},

      // Address book.
      {"Book", {}, [](App& a, const Json&) -> Result<Json> { return list(a.Book()); }},
      {"AddToBook", {{"id", Kind::Text}, {"name", Kind::Text}},
       [](App& a, const Json& j) { return fromStatus(a.AddToBook(text(j[0]), text(j[1]))); }},
      {"RemoveFromBook", {{"id", Kind::Text}},
       [](App& a, const Json& j) { return fromStatus(a.RemoveFromBook(text(j[0]))); }},
      {"Recent", {}, [](App& a, const Json&) -> Result<Json> { return list(a.Recent()); }},
      {"ClearRecent", {}, [](App& a, const Json&) { return fromStatus(a.ClearRecent()); }},

      // Settings.
      {"Settings", {}, [](App& a, const Json&) -> Result<Json> { return toJson(a.Settings()); }},
      {"SetName", {{"name", Kind::Text}},
       [](App& a, const Json& j) { return fromStatus(a.SetName(text(j[0]))); }},
      {"SetViewer", {{"prefs", Kind::Viewer}},
       [](App& a, const Json& j) {
         // Indexing a const Json by a key it lacks is undefined, so both keys must be required by
         // the check for Kind::Viewer.
         return fromStatus(a.SetViewer(session::ViewerPrefs{
             .ShareClipboard = j[0]["share_clipboard"].get<bool>(),
             .AcceptFiles = j[0]["accept_files"].get<bool>(),
         }));
       }},
      {"SetUnattended",
       {{"password", Kind::Text}, {"repeat", Kind::Text}, {"rights", Kind::Rights}},
       [](App& a, const Json& j) {
         return fromStatus(a.SetUnattended(text(j[0]), text(j[1]), rightsOf(j[2])));
       }},
      {"RemoveUnattended", {}, [](App& a, const Json&) { return fromStatus(a.RemoveUnattended()); }},
      {"AddPrinter", {}, [](App& a, const Json&) { return fromStatus(a.AddPrinter()); }},
      {"RemovePrinter", {}, [](App& a, const Json&) { return fromStatus(a.RemovePrinter()); }},
      {"Dictionary", {{"code", Kind::Text}},
       [](App& a, const Json& j) -> Result<Json> { return a.Dictionary(text(j[0])); }},
  };
  return t;
}

// The index is made once and points into table(). If two entries shared a name, the later one
// would win here, while methods() would list both.
const Method* find(std::string_view name) {
  static const std::map<std::string_view, const Method*, std::less<>> byName = [] {
    std::map<std::string_view, const Method*, std::less<>> m;
    for (const Method& method : table()) m[method.name] = &method;
    return m;
  }();
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

// What an argument of this kind must be, for the error's sentence.
const char* expected(Kind k) {
  // There is no default, so a compiler can warn when a new Kind has no sentence; the return after
  // the switch covers values outside the enum.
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

// Decides what the handlers may take for granted. A new Kind needs a case here, or its arguments
// are all refused by the final return.
bool fits(Kind k, const Json& v) {
  switch (k) {
    case Kind::Text: return v.is_string();
    case Kind::Flag: return v.is_boolean();
    case Kind::Texts:
      if (!v.is_array()) return false;
      // An empty list passes; a single entry of another type refuses the whole list.
      for (const Json& e : v)
        if (!e.is_string()) return false;
      return true;
    case Kind::Rights: {
      if (!v.is_object()) return false;
      // A right may be missing, but one that is present must be a boolean: {} passes and {"files":
      // null} does not. Other keys are ignored. Keep the names in step with the sentence in
      // expected().
      for (const char* key : {"control", "files", "clipboard", "sound", "print", "restart"})
        if (v.contains(key) && !v[key].is_boolean()) return false;
      return true;
    }
    case Kind::Viewer:
      return v.is_object() && v.contains("share_clipboard") && v["share_clipboard"].is_boolean() &&
             v.contains("accept_files") && v["accept_files"].is_boolean();
    case Kind::Record: return v.is_object();
    case Kind::Number32:
      // Refuses -1 and 1.0, which are not held as unsigned integers. The value is compared in 64
      // bits before it is narrowed: 4294967295 passes, 4294967296 does not.
      return v.is_number_unsigned() && v.get<uint64_t>() <= 0xffffffffu;
  }
  return false;
}

// The method's name as the sentences quote it: a name the page made up may
// hold anything, so it is shown escaped and cut short.
std::string quoted(std::string_view name) {
  // Counted in bytes, so the cut may fall inside a character.
  constexpr size_t kShown = 64;
  std::string shown(name.substr(0, kShown));
  // With the replace handler, invalid or split UTF-8 becomes a replacement character; the default
  // handler would throw.
  std::string q = Json(shown).dump(-1, ' ', false, Json::error_handler_t::replace);
  // dump() ends with the closing quote, so the ellipsis goes in just before it. A name of 70 bytes
  // shows its first 64, then the ellipsis, then the quote.
  if (name.size() > kShown) q.insert(q.size() - 1, "…");
  return q;
}

// Gives "sid, path" for GetFile, for example.
std::string argumentList(const Method& m) {
  std::string s;
  for (const Param& p : m.params) {
    if (!s.empty()) s += ", ";
    s += p.name;
  }
  return s;
}

}  // namespace

// Checks go from the outside in: name, list, count, then the kind of each argument. The first
// failure is returned, and the App is not touched until all have passed.
Result<Json> call(App& app, std::string_view name, const Json& args) {
  const Method* m = find(name);
  if (!m) return fail(Error("There is no method " + quoted(name) + "."));
  const std::string method(m->name);
  if (!args.is_array())
    return fail(Error(method + ": the arguments must come as a list."));
  // The count must match exactly, as no argument is optional. GetFile with one argument gives
  // "GetFile takes 2 arguments (sid, path); it was given 1."
  if (args.size() != m->params.size()) {
    if (m->params.empty())
      return fail(Error(method + " takes no arguments; it was given " +
                        std::to_string(args.size()) + "."));
    return fail(Error(method + " takes " + std::to_string(m->params.size()) +
                      (m->params.size() == 1 ? " argument (" : " arguments (") + argumentList(*m) +
                      "); it was given " + std::to_string(args.size()) + "."));
  }
  // Only the first argument that doesn't fit is named, as in "SetSound: on must be true or false."
  for (size_t i = 0; i < m->params.size(); ++i) {
    const Param& p = m->params[i];
    if (!fits(p.kind, args[i]))
      return fail(Error(method + ": " + p.name + " must be " + expected(p.kind) + "."));
  }
  return m->run(app, args);
}

// Names come in the table's order. The views point at string literals, so they stay valid after
// the vector is gone.
std::vector<std::string_view> methods() {
  std::vector<std::string_view> names;
  for (const Method& m : table()) names.push_back(m.name);
  return names;
}

}  // namespace tazu::app
