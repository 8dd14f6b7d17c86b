/*
 * Runs the render binary, whose path comes from NB_IOSXR_RENDER_BIN, on artifact text fed through
 * standard input and checks what it prints. Each test writes the text into a TempDir file, which a
 * shell redirects into the binary. The tests compare the output with renderXRArtifact called in
 * this process, require one JSON line with the four keys in deploy order, expect empty bodies as
 * empty strings, and expect usage with exit code 2 when any argument is given.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "internal/drivers/iosxr/driver.h"
#include "testing/iosxr_render/body_check.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::testutil {
namespace {

// The artifact text on the binary's standard input; its output and exit code.
CommandResult renderFile(const TempDir& dir, const std::string& text) {
  const std::string path = dir.write("artifact.txt", text);
  // The shell does the redirect: "$0" is the binary and "$1" the file, and exec makes the binary's
  // exit code the command's own.
  return RunCommand({"/bin/sh", "-c", "exec \"$0\" < \"$1\"", NB_IOSXR_RENDER_BIN, path},
                    Stderr::Inherit);
}

TEST(IOSXRRenderBinaryTest, PrintsTheFourBodiesInDeployOrder) {
  TempDir dir;
  const std::string text =
      "prefix-set PS\n  10.0.0.0/8 le 24\nend-set\n!\ninterface Loopback0\n description lo & "
      "co\n!\nrouter static\n 0.0.0.0/0 Null0\n!\nrouter bgp 65000\n neighbor 10.1.1.1\n  "
      "remote-as 65001\n !\n!\n";
  const CommandResult res = renderFile(dir, text);
  ASSERT_EQ(res.exit_code, 0) << res.output;
  ASSERT_FALSE(res.output.empty());
  EXPECT_EQ(res.output.back(), '\n');
  // The only newline is the final one, so the whole object sits on a single line.
  EXPECT_EQ(res.output.find('\n'), res.output.size() - 1) << "one line";
  // ordered_json keeps keys in the order they appear, so the key-order check below means
  // something; with exceptions off, bad JSON gives a discarded value instead of throwing.
  const auto j = nlohmann::ordered_json::parse(res.output, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << res.output;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"routing-policy", "static", "interfaces", "bgp"}));
  const auto r = iosxr::renderXRArtifact(text);
  EXPECT_EQ(j["routing-policy"], r.RoutingPolicy);
  EXPECT_EQ(j["static"], r.Static);
  EXPECT_EQ(j["interfaces"], r.Interfaces);
  EXPECT_EQ(j["bgp"], r.BGP);
  // The description "lo & co" must come out escaped, or the write-back comparison in CheckXRBody
  // fails.
  EXPECT_EQ(CheckXRBody(j["interfaces"].get<std::string>(), "interface-configurations",
                        "Cisco-IOS-XR-ifmgr-cfg"),
            "");
}

TEST(IOSXRRenderBinaryTest, EmptyBodiesAreWrittenAsEmptyTexts) {
  TempDir dir;
  const CommandResult res = renderFile(dir, "interface Gi0\n shutdown\n!\n");
  ASSERT_EQ(res.exit_code, 0) << res.output;
  EXPECT_EQ(res.output,
            "{\"routing-policy\":\"\",\"static\":\"\",\"interfaces\":\"\",\"bgp\":\"\"}\n");
}

TEST(IOSXRRenderBinaryTest, ArgumentsGiveUsage) {
  const CommandResult res = RunCommand({NB_IOSXR_RENDER_BIN, "--help"}, Stderr::Merge);
  EXPECT_EQ(res.exit_code, 2);
  EXPECT_NE(res.output.find("usage:"), std::string::npos) << res.output;
}

}  // namespace
}  // namespace nimbrook::testutil
