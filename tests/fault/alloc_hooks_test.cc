// The sweep itself: it must see a leak, a wrong result and a crash, or every sweep passing means
// nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fault/alloc_hooks.h"

namespace {

using dkim_fault::AllocCase;

// Three allocations, the middle one lost when the first one failed: a leak on one path only.
// Through a volatile sink, so that the compiler keeps every call.
void* volatile sink = nullptr;

void* allocate() {
  sink = std::malloc(16);
  return sink;
}

void release(void* block) {
  sink = block;
  std::free(sink);
}

// Allocates a block and keeps no pointer to it. Of a size of its own: LeakSanitizer can miss a
// lost block when a block of its size is allocated and freed after it.
[[gnu::noinline]] void allocateAndLose() {
  sink = std::malloc(1000);
  sink = nullptr;
}

std::string threeAllocations() {
  void* first = allocate();
  if (first == nullptr) {
    allocateAndLose();
  } else {
    release(allocate());
  }
  void* third = allocate();
  release(first);
  release(third);
  return first != nullptr && third != nullptr ? "whole" : "short";
}

AllocCase planted(const std::string& name) {
  AllocCase c;
  c.name = name;
  c.prepare = [] {};
  c.call = threeAllocations;
  c.check = [](const std::string&, bool) { return std::string(); };
  c.release = [] {};
  return c;
}

TEST(AllocSweepTest, SeesALeakOnOnePath) {
  const dkim_fault::SweepSummary summary = dkim_fault::sweepAllocations(planted("leak"));
  EXPECT_TRUE(summary.endedClean);
  EXPECT_EQ(summary.runs, 4);
  EXPECT_EQ(summary.problems, "N=1 (short): leak\n");
}

TEST(AllocSweepTest, SeesAWrongResultAndACrash) {
  AllocCase c = planted("wrong");
  c.call = [] {
    void* block = allocate();
    release(block);
    if (block == nullptr) std::raise(SIGSEGV);
    return std::string("done");
  };
  c.check = [](const std::string& outcome, bool failed) {
    return failed || outcome != "done" ? std::string() : std::string("wrong");
  };
  const dkim_fault::SweepSummary summary = dkim_fault::sweepAllocations(c);
  // The crash as LeakSanitizer's signal handler reports it, or as the signal.
  EXPECT_EQ(summary.problems.rfind("N=1: ", 0), 0u) << summary.problems;
  EXPECT_NE(summary.problems.find("\nN=2 (done): wrong\n"), std::string::npos) << summary.problems;
  EXPECT_EQ(summary.runs, 2);
}

}  // namespace
