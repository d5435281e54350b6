// Reading a reply body whole: a stream or a whole text, held to a byte limit.
#include "platform/whole_stream.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client_contract/sample_chunk_stream.hpp"

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

// Each piece becomes one chunk step of a sample stream, read back in the given order.
HttpReply streamed(std::vector<std::string> pieces) {
  std::vector<StreamStep> items;
  for (std::string& piece : pieces) items.push_back(StreamStep::chunk(std::move(piece)));
  HttpReply reply;
  reply.body = std::make_unique<client_contract::SampleChunkStream>(std::move(items));
  return reply;
}

TEST(WholeBodyRead, StopsAtTheLimitOnStreamsAndWholeBodies) {
  const CancelToken cancel;
  HttpReply at_limit = streamed({"ab", "cd"});
  // The limit is inclusive: 2+2=4 bytes fits a limit of 4, while the next case's extra "e" makes 5
  // and is refused.
  EXPECT_EQ(read_whole_body(at_limit, cancel, 4), "abcd");
  EXPECT_FALSE(at_limit.is_stream());  // the stream is released once read

  HttpReply over = streamed({"ab", "cd", "e"});
  EXPECT_EQ(read_whole_body(over, cancel, 4), std::unexpected(std::string(kBodyOverLimitError)));

  HttpReply whole;
  whole.body = std::string("abcde");
  // A plain string body is held to the same limit, and without a limit argument the same 5 bytes
  // are returned.
  EXPECT_EQ(read_whole_body(whole, cancel, 4), std::unexpected(std::string(kBodyOverLimitError)));
  whole.body = std::string("abcde");
  EXPECT_EQ(read_whole_body(whole, cancel), "abcde");

  // The stream yields one byte and then an error step; the error's text is returned rather than
  // the partial body.
  std::vector<StreamStep> broken{StreamStep::chunk("a")};
  StreamStep error;
  error.kind = StreamStep::Kind::kError;
  error.error_text = "cut";
  broken.push_back(std::move(error));
  client_contract::SampleChunkStream stream(std::move(broken));
  EXPECT_EQ(read_whole_stream(stream, cancel, 4), std::unexpected(std::string("cut")));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
