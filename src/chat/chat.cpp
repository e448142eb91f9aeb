/*
 * Cleans raw chat text and keeps messages in a mutex-guarded list; Add stores text as given, so
 * Clean has to run before it.
 */
#include "chat/chat.h"

#include "base/text.h"
#include "base/time.h"

namespace tazu::chat {

Result<std::string> Clean(std::string_view text) {
  // Repair comes first, so trimming and counting see valid UTF-8 and a line of bad bytes alone
  // ends up empty.
  std::string valid = dropInvalidUtf8(text);
  std::string line(trimUnicodeSpace(valid));
  if (line.empty()) return fail(Error(std::string(kEmptyMessage)));
  if (codePoints(line) > kMaxChars) return fail(Error(std::string(kTooLong)));
  return line;
}

Json toJson(const Message& m) {
  Json j = Json::object();
  j["mine"] = m.Mine;
  j["text"] = m.Text;
  j["at"] = formatRFC3339(m.At);
  return j;
}

Log::Log(Clock& clock) : clock_(clock) {}

Message Log::Add(bool mine, std::string text) {
  std::lock_guard g(mu_);
  // Stamped under the lock, so the log's order and its times agree.
  Message m{mine, std::move(text), clock_.wall()};
  msgs_.push_back(m);
  return m;
}

std::vector<Message> Log::List() const {
  std::lock_guard g(mu_);
  return msgs_;
}

}  // namespace tazu::chat
