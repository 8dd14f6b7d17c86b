// The Junos responder on standard input and output, for sshd's "Subsystem netconf" line:
//   nb_junos_responder [--ops-log FILE] [--load-error-when TEXT]
// It serves the synthetic default fixture; each session is its own process, so state lasts
// one session. With --ops-log every operation name is appended to FILE, one per line, as it
// is received.
#include <fstream>
#include <string>

#include "testing/fakerouter/junos_responder.h"
#include "testing/fakerouter/stdio_stream.h"

int main(int argc, char** argv) {
  using namespace nimbrook::fakerouter;
  std::string opsLog;
  JunosOptions jo = DefaultJunosFixture();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--ops-log") opsLog = argv[i + 1];
    if (flag == "--load-error-when") jo.LoadErrorWhen = argv[i + 1];
  }
  std::ofstream log;
  if (!opsLog.empty()) {
    log.open(opsLog, std::ios::app);
    jo.OnOp = [&log](const std::string& op) { log << op << "\n" << std::flush; };
  }
  JunosResponder junos(std::move(jo));
  NetconfOptions opts;
  junos.Install(opts);
  Recorder rec;
  StdioStream stream;
  ServeNetconf(stream, opts, rec);
  return 0;
}
