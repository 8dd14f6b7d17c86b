// The terminal prompt wait over arbitrary bytes handed out in reads whose sizes come from the
// input itself; also the transcript helpers, the reading of a line's echo and answer, the
// typing plan of an artifact, the look-up of an entry in a running configuration and the
// compare of two access-list entries in the forms IOS stores them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/drivers/ios_answer.h"
#include "internal/drivers/iosxe/acl_entry.h"
#include "internal/drivers/iosxe/terminal.h"
#include "internal/drivers/iosxe/typing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::iosxe;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  ReadFunc read = [&](char* buf, size_t n, nimbrook::base::SteadyTime) {
    ReadOutcome o;
    if (pos >= text.size()) {
      o.TimedOut = true;
      return o;
    }
    size_t want = 1 + static_cast<unsigned char>(text[pos]) % 97;
    size_t take = std::min({n, want, text.size() - pos});
    std::memcpy(buf, text.data() + pos, take);
    pos += take;
    o.N = take;
    return o;
  };
  PromptTracker tracker;
  std::string transcript;
  while (pos < text.size()) {
    // What the input says next may be a line typed before the prompt (a hostname line).
    tracker.Typed(text.substr(pos, 48));
    if (!waitForXEPrompt(read, transcript, std::chrono::seconds(5), tracker)) break;
    (void)tracker.InConfigMode();
    (void)tracker.AtExec();
  }
  // A text's wait over the rest, prompts counted or not.
  if (pos < text.size()) {
    auto w = waitForXEText(read, transcript, std::chrono::seconds(5), tracker, IsTextInvitation,
                           text[pos] % 2 == 0);
    (void)w;
  }
  const size_t third = text.size() / 3;
  (void)EchoOf(text, text.substr(0, third), text.substr(third, 16));
  (void)IsHostnameLine(text.substr(0, 64));
  (void)PromptMode(text.substr(0, 64));
  if (auto plan = PlanTyping(text)) {
    for (size_t i = 0; i < plan->size() && i < 64; ++i) {
      (void)KeysOf((*plan)[i].Line);
      (void)ParentsByIndent(*plan, i);
    }
    if (!plan->empty()) {
      (void)LookUpEntry(text, ParentsByIndent(*plan, plan->size() - 1), plan->back().Line.Text);
    }
  }
  (void)LookUpEntry(text, {std::string(text.substr(0, 24))},
                    text.substr(std::min<size_t>(24, text.size()), 24));
  // A held entry against a typed one, in both list kinds, and the list kind of a parent line.
  for (AclKind kind : {AclKind::kStandard, AclKind::kExtended}) {
    (void)CompareEntries(kind, text.substr(0, text.size() / 2), text.substr(text.size() / 2));
  }
  (void)AclKindOf({std::string(text.substr(0, 64))});
  (void)PercentLines(text);
  (void)AnswerOf(text, text.substr(0, text.size() / 3));
  (void)nimbrook::drivers::ReadIOSAnswer(text);
  (void)RedactSecrets(text);
  (void)FirstControlLine(text);
  (void)StripANSI(text);
  return 0;
}
