// Readers refuse packets larger than the allocation limit (-max_alloc)
// instead of allocating them.
#include <gtest/gtest.h>

#include "container/format.h"
#include "container_test_util.h"
#include "param_name.h"
#include "util/error.h"
#include "util/memory.h"

namespace zarvo {
namespace {

struct LimitGuard {
  uint64_t saved = memory_max_alloc();
  ~LimitGuard() { memory_set_max_alloc(saved); }
};

struct Case {
  const char* fixture;
  const char* reader;
};

class ReaderAllocLimit : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderAllocLimit, PacketBeyondTheLimitIsRefused) {
  LimitGuard guard;
  InputContext s;
  ASSERT_EQ(format_open_input(s, testing_support::fixture(GetParam().fixture)), 0);
  ASSERT_EQ(format_find_stream_info(s), 0);
  EXPECT_STREQ(s.iformat->name, GetParam().reader);
  memory_set_max_alloc(64);  // below any packet plus its padding
  CodedPacket pkt;
  EXPECT_EQ(format_read_frame(s, pkt), kErrNoMemory);
  memory_set_max_alloc(guard.saved);
  format_close_input(s);
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderAllocLimit,
                         ::testing::Values(Case{"container/small.jpg", "image2"}, Case{"avi/mjpeg_pcm.avi", "avi"}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return testing_support::name_part(i.param.reader);
                         });

// The raw readers assemble frames from smaller reads: a frame that grows past
// the limit is refused, and no packet handed out before it exceeds the limit.
TEST(ReaderAllocLimit, RawFrameBeyondTheLimitIsRefused) {
  LimitGuard guard;
  for (const char* name : {"container/ipb.m4v", "container/ipb.m2v"}) {
    InputContext s;
    ASSERT_EQ(format_open_input(s, testing_support::fixture(name)), 0) << name;
    memory_set_max_alloc(1024);
    (void)format_find_stream_info(s);
    CodedPacket pkt;
    int ret = 0, packets = 0;
    while ((ret = format_read_frame(s, pkt)) == 0) {
      EXPECT_LE(static_cast<uint64_t>(pkt.size) + kInputPadding, 1024u) << name;
      ++packets;
    }
    EXPECT_EQ(ret, kErrNoMemory) << name << " after " << packets << " packets";
    memory_set_max_alloc(guard.saved);
    format_close_input(s);
  }
}

}  // namespace
}  // namespace zarvo
