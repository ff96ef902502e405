// The host-file layer under every medium: system calls that a signal interrupts are made again.
#include "platform/host/media/host_file.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace {

using pc::host::Fd;
using pc::host::RetryOnEintr;

std::atomic<int> interrupted_reads{0};

void Ignore(int) {}

// A handler installed without SA_RESTART makes a blocking read fail with EINTR, as the terminal's
// window-resize handler does. The signal is sent again until a read has been interrupted, and
// only then does the data come: without the retry the read would end with -1.
TEST(RetryOnEintr, ReadInterruptedByASignalIsMadeAgain) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Fd reader(ends[0]), writer(ends[1]);
  struct sigaction quiet {
  }, old{};
  quiet.sa_handler = Ignore;
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);

  interrupted_reads = 0;
  const pthread_t reading_thread = ::pthread_self();
  std::thread sender([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (interrupted_reads == 0 && std::chrono::steady_clock::now() < give_up) {
      ::pthread_kill(reading_thread, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const char byte = 'x';
    EXPECT_EQ(::write(writer.get(), &byte, 1), 1);
  });
  char got = 0;
  ssize_t n = RetryOnEintr([&] {
    ssize_t r = ::read(reader.get(), &got, 1);
    if (r < 0 && errno == EINTR) ++interrupted_reads;
    return r;
  });
  sender.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_GE(interrupted_reads.load(), 1) << "no read was interrupted: the case shows nothing";
  EXPECT_EQ(n, 1);
  EXPECT_EQ(got, 'x');
}

}  // namespace
