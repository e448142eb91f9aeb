#include "app/bind.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "app/calls.h"
#include "base/log.h"

namespace tazu::app {
namespace {

using Handler = std::function<Result<Json>(App&, const Json&)>;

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

using Handlers = std::map<std::string_view, Handler, std::less<>>;

// What each method does with its checked arguments (calls.h has their kinds).
Handlers makeHandlers() {
  Handlers t = {
      // Status and identity.
      {"Version", [](App& a, const Json&) -> Result<Json> { return Json(a.Version()); }},
      {"Status", [](App& a, const Json&) -> Result<Json> { return toJson(a.Status()); }},
      {"NewPassword", [](App& a, const Json&) -> Result<Json> { return Json(a.NewPassword()); }},

      // Sessions.
      {"Connect",
       [](App& a, const Json& j) -> Result<Json> {
         auto sid = a.Connect(text(j[0]), text(j[1]), j[2].get<std::vector<std::string>>(),
                              j[3].get<bool>());
         if (!sid) return fail(sid.error());
         return Json(*sid);
       }},
      {"End",
       [](App& a, const Json& j) -> Result<Json> {
         a.End(text(j[0]));
         return Json();
       }},
      {"Sessions", [](App& a, const Json&) -> Result<Json> { return list(a.Sessions()); }},
      {"Answer",
       [](App& a, const Json& j) -> Result<Json> {
         a.Answer(text(j[0]), j[1].get<bool>(), rightsOf(j[2]));
         return Json();
       }},
      {"Input", [](App& a, const Json& j) { return fromStatus(a.Input(text(j[0]), j[1])); }},
      {"ShowDisplay",
       [](App& a, const Json& j) { return fromStatus(a.ShowDisplay(text(j[0]), text(j[1]))); }},
      {"SetSound",
       [](App& a, const Json& j) { return fromStatus(a.SetSound(text(j[0]), j[1].get<bool>())); }},
      {"Restart", [](App& a, const Json& j) { return fromStatus(a.Restart(text(j[0]))); }},
      {"RequestKey",
       [](App& a, const Json& j) -> Result<Json> {
         a.RequestKey(text(j[0]));
         return Json();
       }},
      {"MediaURL",
       [](App& a, const Json& j) -> Result<Json> { return Json(a.MediaURL(text(j[0]))); }},
      {"Chat",
       [](App& a, const Json& j) -> Result<Json> {
         auto m = a.Chat(text(j[0]), text(j[1]));
         if (!m) return fail(m.error());
         return chat::toJson(*m);
       }},

      // Files and printing.
      {"SendFiles",
       [](App& a, const Json& j) { return fromStatus(a.SendFiles(text(j[0]), text(j[1]))); }},
      {"ListFiles", [](App& a, const Json& j) { return a.ListFiles(text(j[0]), text(j[1])); }},
      {"GetFile",
       [](App& a, const Json& j) { return fromStatus(a.GetFile(text(j[0]), text(j[1]))); }},
      {"CancelFile",
       [](App& a, const Json& j) -> Result<Json> {
         a.CancelFile(text(j[0]), j[1].get<uint32_t>());
         return Json();
       }},
      {"PrintJob", [](App& a, const Json& j) { return fromStatus(a.PrintJob(text(j[0]))); }},
      {"SaveJob",
       [](App& a, const Json& j) { return fromStatus(a.SaveJob(text(j[0]), text(j[1]))); }},

      // Address book.
      {"Book", [](App& a, const Json&) -> Result<Json> { return list(a.Book()); }},
      {"AddToBook",
       [](App& a, const Json& j) { return fromStatus(a.AddToBook(text(j[0]), text(j[1]))); }},
      {"RemoveFromBook",
       [](App& a, const Json& j) { return fromStatus(a.RemoveFromBook(text(j[0]))); }},
      {"Recent", [](App& a, const Json&) -> Result<Json> { return list(a.Recent()); }},
      {"ClearRecent", [](App& a, const Json&) { return fromStatus(a.ClearRecent()); }},

      // Settings.
      {"Settings", [](App& a, const Json&) -> Result<Json> { return toJson(a.Settings()); }},
      {"SetName", [](App& a, const Json& j) { return fromStatus(a.SetName(text(j[0]))); }},
      {"SetViewer",
       [](App& a, const Json& j) {
         return fromStatus(a.SetViewer(session::ViewerPrefs{
             .ShareClipboard = j[0]["share_clipboard"].get<bool>(),
             .AcceptFiles = j[0]["accept_files"].get<bool>(),
         }));
       }},
      {"SetUnattended",
       [](App& a, const Json& j) {
         return fromStatus(a.SetUnattended(text(j[0]), text(j[1]), rightsOf(j[2])));
       }},
      {"RemoveUnattended", [](App& a, const Json&) { return fromStatus(a.RemoveUnattended()); }},
      {"AddPrinter", [](App& a, const Json&) { return fromStatus(a.AddPrinter()); }},
      {"RemovePrinter", [](App& a, const Json&) { return fromStatus(a.RemovePrinter()); }},
      {"Dictionary",
       [](App& a, const Json& j) -> Result<Json> { return a.Dictionary(text(j[0])); }},
  };
  // The two tables name the same methods: a method without its handler, or
  // a handler no call can reach, is a mistake made here.
  bool same = t.size() == signatures().size();
  for (const Signature& sig : signatures()) same = same && t.contains(sig.name);
  if (!same) {
    logLine("app: the page's methods and their handlers differ");
    std::abort();
  }
  return t;
}

const Handlers& handlers() {
  static const Handlers t = makeHandlers();
  return t;
}

}  // namespace

Result<Json> call(App& app, std::string_view name, const Json& args) {
  auto checked = checkCall(name, args);
  if (!checked) return fail(checked.error());
  return handlers().at((*checked)->name)(app, args);
}

std::vector<std::string_view> methods() {
  std::vector<std::string_view> names;
  for (const Signature& s : signatures()) names.push_back(s.name);
  return names;
}

}  // namespace tazu::app
