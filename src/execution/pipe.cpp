#include "execution/pipe.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/signals.hpp"
#include "base/utf8.hpp"

namespace fanrun {

std::uint64_t JobMessage::job_id() const {
  return std::visit(
      [](const auto& message) -> std::uint64_t {
        if constexpr (requires { message.output; }) {
          return message.output.job_id;
        } else {
          return message.job_id;
        }
      },
      value);
}

std::size_t JobMessage::bytes() const {
  const auto* processing = std::get_if<Processing>(&value);
  if (processing == nullptr) return 0;
  return std::visit(
      [](const auto& lines) -> std::size_t {
        if constexpr (requires { lines.input; }) {
          return lines.input.size() + lines.text.size();
        } else {
          return lines.text.size();
        }
      },
      processing->output.pipe.value);
}

namespace pipe {
namespace {

// Capture: lines are gathered and delivered. Drop: the stream failed or its lines no longer
// count, but it is still read to end of file so the child never blocks on a full pipe.
// Done: nothing more is read.
enum class Mode { Capture, Drop, Done };

struct Source {
  Fd* pipe = nullptr;  // the child's read end, closed here when the capture gives up on it
  Mode mode = Mode::Done;
  std::string partial;  // bytes of a line not yet ended by a line feed
  int fd() const { return pipe->get(); }
};

// One child's capture, on the worker thread that started it: both pipes are waited on at
// once, so standard error keeps draining while standard output is still open.
class Capture {
 public:
  Capture(Child& child, std::uint64_t job_id, std::string& input, const JobSender& sender,
          bool quiet)
      : job_id_(job_id), input_(input), sender_(sender) {
    if (!quiet && child.out) out_ = Source{&child.out, Mode::Capture, {}};
    if (child.err) err_ = Source{&child.err, Mode::Capture, {}};
  }

  void run() {
    complete_if_settled();
    const int gone = signals::broken_pipe_fd();
    while (out_.mode != Mode::Done || err_.mode != Mode::Done) {
      pollfd fds[3];
      Source* sources[2];
      nfds_t count = 0;
      for (Source* source : {&out_, &err_}) {
        if (source->mode == Mode::Done) continue;
        fds[count] = pollfd{source->fd(), POLLIN, 0};
        sources[count++] = source;
      }
      // Once the program's standard output has lost its reader, so has the child's.
      const bool watch = gone >= 0 && out_.mode != Mode::Done;
      if (watch) fds[count] = pollfd{gone, POLLIN, 0};
      if (::poll(fds, count + (watch ? 1 : 0), -1) < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        // Without poll nothing can be read safely any more: count it as a read failure of
        // every stream still open.
        for (nfds_t i = 0; i < count; ++i) {
          fail(*sources[i]);
          give_up(*sources[i]);
        }
        break;
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents != 0) read_once(*sources[i]);
      }
      if (watch && fds[count].revents != 0 && out_.mode != Mode::Done) abandon_out();
      complete_if_settled();
    }
    complete_if_settled();
  }

 private:
  bool is_out(const Source& source) const { return &source == &out_; }

  // One read: poll said it will not block.
  void read_once(Source& source) {
    ssize_t n = retry_on_eintr([&] { return ::read(source.fd(), block_, sizeof block_); });
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) fail(source);
      return;
    }
    if (n == 0) {
      end(source);
      return;
    }
    if (source.mode == Mode::Capture) split(source, static_cast<std::size_t>(n));
  }

  // The complete lines of one read go out as one message; the bytes after the last line feed
  // wait for the next read.
  void split(Source& source, std::size_t size) {
    const void* found = ::memrchr(block_, '\n', size);
    if (found == nullptr) {
      source.partial.append(block_, size);
      return;
    }
    const std::size_t upto = static_cast<std::size_t>(static_cast<const char*>(found) - block_) + 1;
    std::string text;
    if (source.partial.empty()) {
      text.assign(block_, upto);
    } else {
      source.partial.append(block_, upto);
      text = std::move(source.partial);
    }
    source.partial.assign(block_ + upto, size - upto);
    deliver(source, normalized(std::move(text)));
  }

  // Each line without a carriage return before its line feed, and with U+FFFD for every
  // invalid sequence. A line feed never sits inside a multibyte sequence, so a check of the
  // whole text is a check of each line.
  static std::string normalized(std::string text) {
    const bool has_cr = std::memchr(text.data(), '\r', text.size()) != nullptr;
    const bool valid = utf8::is_valid(text);
    if (valid && !has_cr) return text;
    std::string out;
    out.reserve(text.size());
    std::string_view rest(text);
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (valid || utf8::is_valid(line)) {
        out.append(line);
      } else {
        out.append(utf8::to_lossy(line));
      }
      out.push_back('\n');
      rest.remove_prefix(lf + 1);
    }
    return out;
  }

  void end(Source& source) {
    // A last line without a line feed counts, with any carriage return it ends in.
    if (source.mode == Mode::Capture && !source.partial.empty()) {
      std::string line = std::move(source.partial);
      source.partial = std::string();
      if (!utf8::is_valid(line)) line = utf8::to_lossy(line);
      line.push_back('\n');
      deliver(source, std::move(line));
    }
    bool out_ended_cleanly = is_out(source) && source.mode == Mode::Capture;
    source.mode = Mode::Done;
    if (out_ended_cleanly) send_held();
  }

  // Standard output is over: the standard-error lines held back behind it go out.
  void send_held() {
    if (held_.empty()) return;
    send_err(std::move(held_));
    held_ = std::string();
  }

  // Nothing of the child's standard output can be shown any more. Closing its pipe gives the
  // child the broken pipe it would meet writing to the program's standard output itself; its
  // standard-error lines still go out.
  void abandon_out() {
    const bool capturing = out_.mode == Mode::Capture;
    out_.partial = std::string();
    give_up(out_);
    if (capturing) send_held();
  }

  // Nothing more is read from the stream. Its read end is closed, so a child that keeps writing
  // there fails instead of blocking for ever on a full pipe, and its worker with it.
  static void give_up(Source& source) {
    source.mode = Mode::Done;
    source.pipe->reset();
  }

  // A read error ends the stream's capture; a second one ends the reading of it.
  void fail(Source& source) {
    if (source.mode != Mode::Capture) {
      give_up(source);
      return;
    }
    source.mode = Mode::Drop;
    source.partial = std::string();
    if (is_out(source)) {
      // No standard-error line of the job is sent after a failure on standard output.
      held_ = std::string();
      if (err_.mode == Mode::Capture) {
        err_.mode = Mode::Drop;
        err_.partial = std::string();
      }
    }
  }

  void deliver(const Source& source, std::string lines) {
    if (is_out(source)) {
      send(Pipe{Pipe::Stdout{std::move(lines)}});
    } else if (out_.mode == Mode::Capture) {
      // Held in one buffer until standard output ends: at most about twice what it holds.
      held_.append(lines);
    } else {
      send_err(std::move(lines));
    }
  }

  void send_err(std::string text) { send(Pipe{Pipe::Stderr{input_, std::move(text)}}); }

  // A receiver that is gone loses the lines; capture goes on.
  void send(Pipe lines) {
    JobMessage message{JobMessage::Processing{JobOutput{job_id_, std::move(lines)}}};
    const std::size_t bytes = message.bytes();
    (void)sender_.send(std::move(message), bytes, job_id_);
  }

  // Completed goes out as soon as no further line can be sent, even while a failed stream is
  // still being drained.
  void complete_if_settled() {
    if (completed_ || out_.mode == Mode::Capture || err_.mode == Mode::Capture) return;
    completed_ = true;
    (void)sender_.send(JobMessage{JobMessage::Completed{job_id_, std::move(input_)}}, 0, job_id_);
  }

  std::uint64_t job_id_;
  std::string& input_;
  const JobSender& sender_;
  Source out_;
  Source err_;
  std::string held_;  // standard-error lines read while standard output is open
  bool completed_ = false;
  char block_[8192];
};

}  // namespace

void output(Child& child, std::uint64_t job_id, std::string input, const JobSender& sender,
            bool quiet) {
  Capture(child, job_id, input, sender, quiet).run();
}

}  // namespace pipe
}  // namespace fanrun
