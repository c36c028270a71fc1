/*
 * Answers the pending device question on the server and replies with a rebuilt view. The steps run
 * in a fixed order: copy the question, load the configuration, send, and only then clear, so a
 * failed request leaves the question open for another try.
 */
#include "src/notices/answer_device.hpp"

#include "api/api_client.hpp"
#include "api/endpoints.hpp"
#include "config/client_config.hpp"
#include "src/lib/view.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

Task<Result<std::string>> answer_device(AppHandle app, std::string answer) {
  std::optional<DeviceQuestion> question = app->host.pending_question.copy();
  // Having no question is not an error: nothing is sent and the caller gets the current view.
  if (!question) co_return view_to_json(build_snapshot(app));
  auto config = load_config();
  if (!config) co_return Error("ce poste n'est pas connecté");
  auto client = http_client(config->server, config->token);
  if (!client) co_return Error(client.error().message());
  Status sent = co_await answer_device_question(*client, question->id, answer);
  if (!sent) co_return Error(sent.error().message());
  set_pending_device(app, std::nullopt);
  co_return view_to_json(build_snapshot(app));
}

// An invocation without a readable `answer` fails here, before any request.
void register_answer_device_command(CommandBodies& bodies) {
  register_async_command(bodies, "answer_device", [](AppHandle app, shell::Invocation inv) -> Task<Result<std::string>> {
    auto answer = inv.text("answer");
    if (!answer) co_return std::move(answer).error();
    co_return co_await answer_device(std::move(app), std::move(*answer));
  });
}

}  // namespace ostrel::desktop
