// A thread of the agent's own (base::StartThread) has a fixed, small stack. The deepest reply the
// JSON readers accept must go through the whole path there: read, then the tree's recursive
// copy, comparison and rendering that later steps do. Built without a sanitizer (its frames are
// several times larger, and StartThread gives sanitized builds a larger stack), so a stack made
// too small ends this test with a crash.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/text.h"
#include "internal/base/thread_pool.h"
#include "internal/client/json_decode.h"

namespace nimbrook::client::internal {
namespace {

std::string nested(int depth, char open, char close, const std::string& inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open == '{' ? "{\"k\":" : std::string(1, open);
  s += inner;
  s.append(size_t(depth), close);
  return s;
}

// What the path made of one body on the thread, compared outside it.
struct Outcome {
  bool accepted = false;
  std::string rendered;
};

template <typename Path>
Outcome onAgentThread(const std::string& body, Path path) {
  std::promise<Outcome> done;
  auto got = done.get_future();
  auto st = base::StartThread([&] { done.set_value(path(body)); });
  EXPECT_TRUE(st.has_value());
  if (!st) return {};
  return got.get();
}

// The same tree through the steps that recurse once it is built.
std::string renderedTwice(const nlohmann::json& tree) {
  nlohmann::json copy = tree;
  if (copy != tree) return "copy differs";
  return copy.dump();
}

// The core's replies: the decoder's own reader, bounded at kMaxJSONDepth.
Outcome coreReply(const std::string& body) {
  auto tree = ParseFirstValue(body);
  if (!tree) return {};
  return {true, renderedTwice(*tree)};
}

// Router replies: the text's depth checked, then the library's parser.
Outcome routerReply(const std::string& body) {
  if (!base::JSONDepthWithin(body, kMaxJSONDepth)) return {};
  auto tree = nlohmann::json::parse(body, nullptr, false);
  if (tree.is_discarded()) return {};
  return {true, renderedTwice(tree)};
}

TEST(ThreadStack, DeepestAcceptedReplyFitsOnAnAgentThread) {
  struct Case {
    const char* what;
    Outcome (*path)(const std::string&);
    char open, close;
  };
  const Case cases[] = {
      {"core reply, arrays", coreReply, '[', ']'},
      {"core reply, objects", coreReply, '{', '}'},
      {"router reply, arrays", routerReply, '[', ']'},
      {"router reply, objects", routerReply, '{', '}'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string deepest = nested(kMaxJSONDepth, c.open, c.close, "1");
    const Outcome got = onAgentThread(deepest, c.path);
    ASSERT_TRUE(got.accepted);
    EXPECT_EQ(got.rendered, deepest);
    // One more level is refused: the case above is the bound itself.
    EXPECT_FALSE(onAgentThread(nested(kMaxJSONDepth + 1, c.open, c.close, "1"), c.path).accepted);
  }
}

}  // namespace
}  // namespace nimbrook::client::internal
