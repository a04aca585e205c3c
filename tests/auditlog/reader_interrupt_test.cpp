// SIGINT while the reader is in the middle of a large audit log. The log comes through a
// FIFO, so the test knows how far the reader has got: the writer can be at most a pipe's
// buffer ahead of it, and the reader cannot finish before the writer has written the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "auditlog/reader.h"
#include "common/interrupt.h"
#include "common/process.h"
#include "support/build_paths.h"
#include "support/support.h"

using namespace testing_support;

TEST(ReaderInterruptDeathTest, SigintInTheMiddleOfALargeFileEndsTheRead) {
  TempDir dir;
  const std::string fifo = (dir / "audit.xml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // About 25 MB, every event new: the reader builds a row from each.
  auto generated = process::run({testing_support::gen_auditlog_binary(), "--events", "20000"},
                                process::Output::capture);
  ASSERT_EQ(generated.exit_status, 0) << generated.err;
  const std::string& document = generated.out;

  EXPECT_EXIT(
      {
        std::signal(SIGINT, SIG_DFL);   // the test runner may have left it ignored
        interrupt::install_handlers();  // and SIGPIPE ignored: the writer sees EPIPE
        std::thread([&] {
          sigset_t block;
          sigemptyset(&block);
          sigaddset(&block, SIGINT);
          pthread_sigmask(SIG_BLOCK, &block, nullptr);
          int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
          if (fd < 0) std::_Exit(3);
          std::size_t written = 0;
          bool sent = false;
          while (written < document.size()) {
            // Half the document read, or all but a pipe's buffer of it: SIGINT, then more.
            if (!sent && written >= document.size() / 2) {
              ::kill(::getpid(), SIGINT);
              sent = true;
            }
            ssize_t n = ::write(fd, document.data() + written,
                                std::min<std::size_t>(64 * 1024, document.size() - written));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;  // the reader has gone
            written += static_cast<std::size_t>(n);
          }
          ::close(fd);
        }).detach();
        auditlog::EventProcessor processor;
        try {
          auditlog::process_xml_data(fifo, auditlog::NAMESPACE, processor, std::nullopt);
        } catch (const interrupt::Interrupted&) {
          std::_Exit(0);
        }
        std::_Exit(1);  // read to the end: the interrupt went unseen
      },
      ::testing::ExitedWithCode(0), "");
}
