// The terminal prompt wait over arbitrary bytes handed out in reads whose sizes come from the
// input itself; also the transcript helpers and the reading of a line's answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/drivers/ios_answer.h"
#include "internal/drivers/iosxe/terminal.h"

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
  (void)PercentLines(text);
  (void)AnswerOf(text, text.substr(0, text.size() / 3));
  (void)nimbrook::drivers::ReadIOSAnswer(text);
  (void)RedactSecrets(text);
  (void)FirstControlLine(text);
  (void)StripANSI(text);
  return 0;
}
