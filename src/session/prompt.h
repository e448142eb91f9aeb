// Allow-prompts: a host admission that waits for its user's answer.
//
// When a viewer proves the one-time password, the host's run task calls Ask:
// the prompt is registered under its session ID, shown (the host session
// raises the page's "prompt" event), and Ask waits for the first of the
// user's answer (Reply, from the page's call on another thread), the end of
// the session (its stop token) or 60 seconds. Everything but an answer gives
// the zero answer, which is a refusal. Each prompt has room for one answer:
// a second answer to the same prompt is dropped.
//
// Threads: Ask runs on the host session's run task, Reply on any thread.
// The lock guards the table of open prompts only; `show` runs and the wait
// happens without it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/sync.h"
#include "session/rights.h"

namespace tazu::session {

// How long a prompt waits for the host user.
inline constexpr Duration kPromptLimit = std::chrono::seconds(60);

// What the host's page shows while a viewer waits.
struct Prompt {
  std::string SID;         // "sid"
  std::string ViewerID;    // "viewerId"
  std::string ViewerName;  // "viewerName": from "hello", else from "request"
  std::string SafetyCode;  // "safetyCode": to compare with the viewer's
  bool KeyChanged = false; // "keyChanged": another key was pinned for this ID before
  session::Rights Rights = session::Rights::Defaults();  // "rights": proposed
  bool operator==(const Prompt&) const = default;
};

// All keys, in the order above.
Json toJson(const Prompt& p);

// The host user's answer; the zero answer (not allowed, no rights) is a refusal.
struct Answer {
  bool Allow = false;
  session::Rights Rights = session::Rights::None();
  bool operator==(const Answer&) const = default;
};

class Prompts {
 public:
  // `clock` times the 60 s limit; it must outlive the keeper.
  explicit Prompts(Clock& clock = Clock::real());
  Prompts(const Prompts&) = delete;
  Prompts& operator=(const Prompts&) = delete;

  // Registers `prompt`, calls `show` with it and waits for the answer; the
  // zero answer when `stop` fires or 60 s pass first.
  Answer Ask(std::stop_token stop, const Prompt& prompt,
             const std::function<void(const Prompt&)>& show);
  // Delivers the host user's answer; false when no prompt of `sid` is open.
  bool Reply(std::string_view sid, const Answer& answer);

 private:
  using Slot = Queue<Answer>;
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> open_;
};

std::unique_ptr<Prompts> NewPrompts(Clock& clock = Clock::real());

}  // namespace tazu::session
