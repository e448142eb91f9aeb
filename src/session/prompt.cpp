#include "session/prompt.h"

namespace tazu::session {

Json toJson(const Prompt& p) {
  Json j = Json::object();
  j["sid"] = p.SID;
  j["viewerId"] = p.ViewerID;
  j["viewerName"] = p.ViewerName;
  j["safetyCode"] = p.SafetyCode;
  j["keyChanged"] = p.KeyChanged;
  j["rights"] = toJson(p.Rights);
  return j;
}

Prompts::Prompts(Clock& clock) : clock_(clock) {}

std::unique_ptr<Prompts> NewPrompts(Clock& clock) { return std::make_unique<Prompts>(clock); }

Answer Prompts::Ask(std::stop_token stop, const Prompt& prompt,
                    const std::function<void(const Prompt&)>& show) {
  const Instant deadline = clock_.now() + kPromptLimit;
  auto slot = std::make_shared<Slot>(1);
  {
    std::lock_guard g(mu_);
    open_[prompt.SID] = slot;
  }
  if (show) show(prompt);
  std::optional<Answer> got = slot->pop(deadline, stop, clock_);
  {
    std::lock_guard g(mu_);
    // A newer prompt of the same session may have taken the entry; it stays.
    if (auto it = open_.find(prompt.SID); it != open_.end() && it->second == slot) open_.erase(it);
  }
  return got.value_or(Answer{});
}

bool Prompts::Reply(std::string_view sid, const Answer& answer) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard g(mu_);
    auto it = open_.find(sid);
    if (it == open_.end()) return false;
    slot = it->second;
  }
  slot->tryPush(answer);  // a second answer finds the slot full and is dropped
  return true;
}

}  // namespace tazu::session
