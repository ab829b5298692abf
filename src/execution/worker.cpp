#include "execution/worker.hpp"

#include <expected>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "arguments/token_matcher.hpp"
#include "base/decimal.hpp"
#include "base/signals.hpp"
#include "execution/command.hpp"
#include "execution/verbose.hpp"

namespace fanrun {
namespace {

// What one job needs beyond the worker's context.
struct Job {
  std::string input;
  std::uint64_t job_id;
  std::string job_id_text;
};

// Runs the child of one job: captured and reported in grouped mode, straight through
// otherwise. A built command text is released as soon as the start call returns (the commands
// form only views the input); a start error goes to `report`, which sends the job's Failed
// message. False when the run had stopped and the child was not started.
template <class Command, class Report>
bool run_child(WorkerContext& context, const Job& job, Command command, Report&& report) {
  if (!context.grouped) {
    auto status = command::get_command_status(command, context.uses_shell, context.quiet);
    command = Command();
    if (!status && status.error() == SysError::run_stopped()) return false;
    // The child's own exit status never matters.
    if (!status) report(status.error());
    return true;
  }
  auto child = command::get_command_output(command, context.uses_shell, context.quiet);
  command = Command();
  if (!child) {
    if (child.error() == SysError::run_stopped()) return false;
    report(child.error());
    return true;
  }
  try {
    pipe::output(*child, job.job_id, job.input, context.sender, context.quiet);
  } catch (const std::bad_alloc&) {
    // Out of memory ends the process, which kills the child: nothing to wait for.
    throw;
  } catch (...) {
    // The capture failed: the child is still reaped, after its pipes are closed so that one
    // that keeps writing ends instead of waiting for a reader.
    child->out.reset();
    child->err.reset();
    (void)command::wait_for(*child);
    throw;
  }
  // The wait's outcome is ignored: only the capture counts.
  (void)command::wait_for(*child);
  child->out.reset();
  child->err.reset();
  return true;
}

// The loop both bodies share: take an input, frame it with the verbose lines, run it.
// `make_command` gives the command text of a job and `report` makes its start-error report.
template <class MakeCommand, class Report>
void job_loop(WorkerContext& context, MakeCommand&& make_command, Report&& report) {
  Stream& out = standard_output();
  Stream& err = standard_error();
  const std::string total = decimal(context.ninputs);
  // Once a signal has stopped the run no new job starts; the jobs already started end as usual.
  while (!signals::stopping()) {
    auto next = execute::attempt_next(*context.iterator, err);
    if (!next) break;
    Job job{std::move(next->input), next->job_id, decimal(next->job_id)};
    if (context.verbose) verbose::processing_task(out, job.job_id_text, total, job.input);
    if (!run_child(context, job, make_command(job),
                   [&](const SysError& error) { report(err, job, error); })) {
      break;
    }
    if (context.verbose) verbose::task_complete(out, job.job_id_text, total, job.input);
  }
}

// The Failed message leaves while standard error is still locked, so the report line and the
// message belong together.
void send_failed(const JobSender& sender, const Job& job, std::string_view detail) {
  std::string message;
  message.reserve(job.job_id_text.size() + job.input.size() + detail.size() + 5);
  message.append(job.job_id_text).append(": ").append(job.input).append(": ").append(detail);
  message.push_back('\n');
  (void)sender.send(JobMessage{JobMessage::Failed{job.job_id, std::move(message)}});
}

}  // namespace

std::string build_command(const std::vector<Token>& tokens, std::string_view input,
                          std::string_view job_id, std::string_view slot) {
  std::string command;
  command.reserve(2 * tokens.size());
  bool has_placeholder = false;
  for (const Token& token : tokens) {
    std::visit(
        [&](const auto& t) {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, Token::Text>) {
            command.append(t.text);
            return;
          } else if constexpr (std::is_same_v<T, Token::Input>) {
            command.append(input);
          } else if constexpr (std::is_same_v<T, Token::RemoveExtension>) {
            command.append(token_matcher::remove_extension(input));
          } else if constexpr (std::is_same_v<T, Token::Basename>) {
            command.append(token_matcher::basename(input));
          } else if constexpr (std::is_same_v<T, Token::Dirname>) {
            command.append(token_matcher::dirname(input));
          } else if constexpr (std::is_same_v<T, Token::BasenameNoExtension>) {
            command.append(token_matcher::basename(token_matcher::remove_extension(input)));
          } else if constexpr (std::is_same_v<T, Token::JobId>) {
            command.append(job_id);
          } else {
            static_assert(std::is_same_v<T, Token::Slot>);
            command.append(slot);
          }
          has_placeholder = true;
        },
        token.value);
  }
  // A template of literal words gets the input as its last argument.
  if (!has_placeholder) {
    command.push_back(' ');
    command.append(input);
  }
  return command;
}

void template_worker(WorkerContext context) {
  const std::string slot = decimal(context.slot);
  job_loop(
      context,
      [&](const Job& job) {
        return build_command(context.tokens, job.input, job.job_id_text, slot);
      },
      [&](Stream& err, const Job& job, const SysError& error) {
        std::string detail = "I/O error: " + error_text(error);
        Stream::Guard guard = err.lock();
        guard.write("fanrun: command error: ");
        guard.write(detail + "\n");
        send_failed(context.sender, job, detail);
      });
}

void commands_worker(WorkerContext context) {
  job_loop(
      context, [](const Job& job) { return std::string_view(job.input); },
      [&](Stream& err, const Job& job, const SysError& error) {
        std::string text = error_text(error);
        Stream::Guard guard = err.lock();
        guard.write("fanrun: command error: ");
        guard.write(job.input);
        guard.write(": ");
        guard.write(text);
        guard.write("\n");
        send_failed(context.sender, job, text);
      });
}

}  // namespace fanrun
