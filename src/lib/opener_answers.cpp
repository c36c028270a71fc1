#include "src/lib/opener_answers.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/channel.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables (a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {

using Start = std::function<void(shell::Opener&, shell::Opener::Done)>;

// Starts one call of the app's opener and awaits the status it hands back.
Task<Status> opener_answer(AppHandle app, Start start) {
  auto channel = make_oneshot<Status>();
  auto sender = std::make_shared<OneshotSender<Status>>(std::move(channel.first));
  start(app->app().opener(), [sender](Status s) { sender->send(std::move(s)); });
  std::optional<Status> answer = co_await channel.second.recv();
  // An opener that dropped the call without answering it.
  if (!answer) co_return Error("l'ouverture n'a pas abouti");
  co_return std::move(*answer);
}

}  // namespace

Task<Status> opener_open_url(AppHandle app, std::string url) {
  Start start = [url = std::move(url)](shell::Opener& o, shell::Opener::Done done) { o.open_url_then(url, std::move(done)); };
  co_return co_await opener_answer(std::move(app), std::move(start));
}

Task<Status> opener_open_path(AppHandle app, std::string path) {
  Start start = [path = std::move(path)](shell::Opener& o, shell::Opener::Done done) {
    o.open_path_then(path, std::move(done));
  };
  co_return co_await opener_answer(std::move(app), std::move(start));
}

Task<Status> opener_reveal(AppHandle app, std::string path) {
  Start start = [path = std::move(path)](shell::Opener& o, shell::Opener::Done done) { o.reveal_then(path, std::move(done)); };
  co_return co_await opener_answer(std::move(app), std::move(start));
}

}  // namespace ostrel::desktop
