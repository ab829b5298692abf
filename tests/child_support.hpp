#pragma once
// Runs a child through the capture path under a timeout, and writes its messages as short
// texts ("out:line", "err:line", "done") for comparison.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "execution/command.hpp"
#include "execution/pipe.hpp"

namespace fanrun::test {

// Runs `work` on a thread of its own. A hang ends the test process with a message, so the
// test fails instead of blocking the suite.
template <class F>
auto within(double seconds, F work) -> decltype(work()) {
  using Result = decltype(work());
  auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
  std::future<Result> result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::timeout) {
    std::fprintf(stderr, "timed out after %.1f s\n", seconds);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return result.get();
}

struct Captured {
  std::vector<std::string> lines;  // "out:", "err:" or "done" entries in the order received
  bool well_formed = true;   // every message carried the job id, whole lines, and Stderr the input
  std::size_t messages = 0;  // Processing messages
  int status = -1;
};

inline Captured collect(Child& child, bool quiet, std::uint64_t job_id = 7,
                        const std::string& input = "the input") {
  auto [sender, receiver] = JobChannel::make();
  pipe::output(child, job_id, input, sender, quiet);
  Captured captured;
  auto status = command::wait_for(child);
  captured.status = status ? *status : -1;
  for (JobMessage& message : receiver.drain()) {
    if (message.job_id() != job_id) captured.well_formed = false;
    if (auto* p = std::get_if<JobMessage::Processing>(&message.value)) {
      // A message carries whole lines, each with its line feed.
      const std::string* text;
      const char* tag = "out:";
      if (auto* out = std::get_if<Pipe::Stdout>(&p->output.pipe.value)) {
        text = &out->text;
      } else {
        auto& err = std::get<Pipe::Stderr>(p->output.pipe.value);
        if (err.input != input) captured.well_formed = false;
        text = &err.text;
        tag = "err:";
      }
      if (text->empty() || text->back() != '\n') captured.well_formed = false;
      std::size_t pos = 0;
      while (pos < text->size()) {
        std::size_t lf = text->find('\n', pos);
        if (lf == std::string::npos) lf = text->size();
        captured.lines.push_back(tag + text->substr(pos, lf - pos));
        pos = lf + 1;
      }
      ++captured.messages;
    } else if (auto* done = std::get_if<JobMessage::Completed>(&message.value)) {
      if (done->input != input) captured.well_formed = false;
      captured.lines.push_back("done");
    } else {
      captured.lines.push_back("failed");
    }
  }
  return captured;
}

// Starts `command` for capture and collects everything; a start error fails the test.
inline Captured capture(const std::string& command, bool uses_shell = true, bool quiet = false,
                        double timeout = 20) {
  return within(timeout, [=] {
    auto child = command::get_command_output(command, uses_shell, quiet);
    if (!child) {
      ADD_FAILURE() << "start failed: " << error_text(child.error());
      return Captured{};
    }
    return collect(*child, quiet);
  });
}

}  // namespace fanrun::test
