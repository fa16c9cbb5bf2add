/*
 * Runs UniqueFd through its ways of giving up a descriptor and counts the closes, then checks the
 * pipe ends made by open_pipe. The loop opens a descriptor, hands its number to a case, and the
 * case calls back at the point where the number must be free. The callback occupies the number
 * again, so the check after the case can tell one close from two.
 */
#include "base/fd.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace davuriderivo::base {
namespace {

// F_GETFD just reads the descriptor's flags and fails when the number is not open, so asking
// changes nothing.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each case takes over a fresh descriptor and calls `closed_here` where it must be closed. The
// number is then taken again at once by another descriptor, so a second close by any owner left
// alive shows as that one being closed too.
struct OwnerCase {
  const char* name;
  std::function<void(int fd, const std::function<void()>& closed_here)> run;
};

TEST(UniqueFd, ClosesItsDescriptorExactlyOnce) {
  const std::vector<OwnerCase> cases = {
      {"destroyed",
       [](int fd, const auto& closed_here) {
         { const UniqueFd owner(fd); }
         closed_here();
       }},
      {"moved out, the new owner destroyed first",
       [](int fd, const auto& closed_here) {
         UniqueFd first(fd);
         { const UniqueFd second(std::move(first)); }
         closed_here();
         // The emptied owner is destroyed after the number was taken again; had it kept fd instead
         // of -1, it would close the new holder.
         EXPECT_EQ(first.get(), -1);
       }},
      {"move-assigned over an owner of none",
       [](int fd, const auto& closed_here) {
         UniqueFd first(fd);
         UniqueFd second;
         second = std::move(first);
         // Assigning over an empty owner must neither close nor lose the descriptor.
         EXPECT_TRUE(is_open(fd));
         { const UniqueFd third(std::move(second)); }
         closed_here();
       }},
      {"assigned over",
       [](int fd, const auto& closed_here) {
         UniqueFd owner(fd);
         owner = UniqueFd();
         closed_here();
       }},
      {"moved onto itself",
       [](int fd, const auto& closed_here) {
         UniqueFd owner(fd);
         UniqueFd& same = owner;
         owner = std::move(same);
         // A move onto itself must leave the descriptor held and open, so the close comes from the
         // reset below.
         EXPECT_EQ(owner.get(), fd);
         EXPECT_TRUE(is_open(fd));
         owner.reset();
         closed_here();
       }},
      {"reset twice",
       [](int fd, const auto& closed_here) {
         UniqueFd owner(fd);
         owner.reset();
         closed_here();
         owner.reset();
       }},
      {"closed with its result, then destroyed",
       [](int fd, const auto& closed_here) {
         UniqueFd owner(fd);
         EXPECT_EQ(owner.close(), 0);
         closed_here();
         EXPECT_FALSE(owner);
         // The second close finds -1 and reports failure without touching the number, which by now
         // belongs to the duplicate.
         EXPECT_EQ(owner.close(), -1);
       }},
      {"released, then owned again",
       [](int fd, const auto& closed_here) {
         int raw = -1;
         {
           UniqueFd owner(fd);
           raw = owner.release();
           EXPECT_FALSE(owner);
         }
         EXPECT_EQ(raw, fd);
         EXPECT_TRUE(is_open(fd));
         { const UniqueFd again(raw); }
         closed_here();
       }},
  };

  // Stays open for the whole loop, as the source that closed_here duplicates from.
  const UniqueFd spare(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(spare);
  for (const auto& c : cases) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int closes = 0;
    const auto closed_here = [&] {
      EXPECT_FALSE(is_open(fd)) << c.name << ": still open";
      ++closes;
      // dup2 puts the duplicate on exactly this number, where a plain open would take the lowest
      // free one.
      ASSERT_EQ(::dup2(spare.get(), fd), fd);
    };
    c.run(fd, closed_here);
    EXPECT_EQ(closes, 1) << c.name;
    // The owners inside the case are gone by now, so the number is open only if none of them
    // closed the duplicate.
    EXPECT_TRUE(is_open(fd)) << c.name << ": closed twice";
    // Closes the duplicate at the end of the pass.
    const UniqueFd taken_again(fd);
  }
}

TEST(OpenPipe, GivesOwnedEndsClosedOnExec) {
  auto pipe = open_pipe();
  ASSERT_TRUE(pipe);
  for (const UniqueFd* end : {&pipe->read, &pipe->write}) {
    ASSERT_TRUE(*end);
    EXPECT_EQ(::fcntl(end->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  ASSERT_EQ(::write(pipe->write.get(), "x", 1), 1);
  // With the write end closed, the second read below returns 0 for end of file; otherwise it would
  // block.
  pipe->write.reset();
  char byte = 0;
  EXPECT_EQ(::read(pipe->read.get(), &byte, 1), 1);
  EXPECT_EQ(::read(pipe->read.get(), &byte, 1), 0);  // the write end is closed
}

}  // namespace
}  // namespace davuriderivo::base
