#include "core/navigation_policy.hpp"

namespace ostrel::shell {

namespace {

// An address without its fragment: a response's address never has one.
std::string_view unfragmented(std::string_view url) { return url.substr(0, url.find('#')); }

// An address without its query and fragment: a form sent with GET replaces its action's query.
std::string_view unqueried(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// The next line of `text` from `at`, which moves past it; none at the end.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& at) {
  if (at > text.size()) return std::nullopt;
  const std::size_t end = text.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(at, end - at);
  at = end + 1;
  return line;
}

}  // namespace

std::optional<UserAct> parse_user_act(std::string_view text) {
  // An address longer than this is no link a user clicks.
  constexpr std::size_t kLongest = 64 * 1024;
  if (text.size() > kLongest) return std::nullopt;
  std::size_t at = 0;
  const auto head = next_line(text, at), moves = next_line(text, at), same = next_line(text, at),
             kind = next_line(text, at);
  if (!head || *head != "act" || !moves || !same || !kind) return std::nullopt;
  UserAct act;
  if (*moves == "top") act.moves = UserAct::Moves::Top;
  else if (*moves == "frame") act.moves = UserAct::Moves::Frame;
  else if (*moves == "new") act.moves = UserAct::Moves::NewWindow;
  else return std::nullopt;
  if (*same != "0" && *same != "1") return std::nullopt;
  act.same_document = *same == "1";
  if (*kind == "get" || *kind == "post") {
    act.form = true;
    act.method = std::string(*kind);
  } else if (*kind != "link") {
    return std::nullopt;
  }
  act.address = std::string(text.substr(at));
  if (act.address.empty() || act.address.find('\n') != std::string::npos) return std::nullopt;
  return act;
}

void NavigationPolicy::user_input() { act_.reset(); }

void NavigationPolicy::user_act(UserAct act) {
  if (act.form && act.moves == UserAct::Moves::Top && in_grant_(act.address)) {
    take_top_for_user(act.address, false, Phase::Asked);
    top_->awaited_form = act;
    effect(NavigationEffect::Kind::DropForeignFrames);
  }
  act_ = std::move(act);
}

bool NavigationPolicy::act_matches(const UserAct& act, const NavigationQuestion& q) {
  if (!q.user_gesture || q.redirect) return false;
  if (act.form) {
    return q.kind == NavigationQuestion::Kind::Form && lowercase(q.method) == act.method &&
           unqueried(q.target) == unqueried(act.address);
  }
  return q.kind == NavigationQuestion::Kind::Link && unfragmented(q.target) == unfragmented(act.address);
}

NavigationAnswer NavigationPolicy::navigation(const NavigationQuestion& q) {
  std::optional<UserAct> act;
  if (act_ && act_matches(*act_, q)) act = std::exchange(act_, std::nullopt);
  // The form awaited, its act over meanwhile (the user pressed again).
  else if (top_ && top_->awaited_form && act_matches(*top_->awaited_form, q)) act = top_->awaited_form;
  note(q.target, act.has_value());
  if (act) {
    if (!in_grant_(q.target)) {
      effect(NavigationEffect::Kind::OpenInBrowser, q.target);
      return refuse();
    }
    if (q.new_window) {
      // A page for a new window shows in this one.
      take_top_for_user(q.target, true, Phase::Asked);
      effect(NavigationEffect::Kind::DropForeignFrames);
      effect(NavigationEffect::Kind::Load, q.target);
      return refuse();
    }
    // A frame's own navigation, or a place in the page shown: no load of the top.
    if (act->moves == UserAct::Moves::Frame || act->same_document) return NavigationAnswer::Allow;
    // The frames were dropped already when the user's form was sent.
    const bool awaited = top_ && top_->awaited_form;
    take_top_for_user(q.target, lowercase(q.method) == "get", Phase::Decided);
    if (!awaited) effect(NavigationEffect::Kind::DropForeignFrames);
    return NavigationAnswer::Allow;
  }
  // A script's window.open, a frame's.
  if (q.new_window) return NavigationAnswer::Refuse;
  // The next step of a navigation already let through.
  if (q.redirect) return NavigationAnswer::Allow;
  if (!top_) return NavigationAnswer::Allow;
  if (!top_->awaited_form && top_->phase != Phase::Started && unfragmented(q.target) == unfragmented(top_->url)) {
    top_->phase = Phase::Decided;
    return NavigationAnswer::Allow;
  }
  return refuse();
}

// A navigation asked after the top's was answered, and before its load began,
// stopped it in the page's process: it is made again. One asked before the
// top's was answered is the older one, stopped by it.
NavigationAnswer NavigationPolicy::refuse() {
  if (top_ && top_->awaited_form) {
    // Another move of the top, asked before the form's own question, took
    // the form's place; should the form's question come all the same, it is
    // still the user's, and goes on.
    effect(NavigationEffect::Kind::Notice, kFormMaybeNotSent);
    end_top_navigation();
  } else if (top_ && top_->phase == Phase::Decided) {
    cancelled(false);
  }
  return NavigationAnswer::Refuse;
}

void NavigationPolicy::take_top_for_user(const std::string& url, bool remakeable, Phase phase) {
  // A page of the program that the click stopped shows once the user's page has.
  if (top_ && !top_->by_user) program_pages_.push_front(top_->url);
  top_ = TopNavigation{url, true, remakeable, phase, 0, std::nullopt};
}

void NavigationPolicy::top_response_refused(std::string_view url) {
  if (!top_ || top_->phase != Phase::Started) return;
  effect(NavigationEffect::Kind::OpenInBrowser, std::string(url));
  end_top_navigation();
}

// A load begun before the top's question was answered is another's: one let
// through earlier (the window's own load stops it later). Beginning, it took
// the place of a form the page's process had put off sending.
void NavigationPolicy::top_load_started() {
  if (!top_) return;
  if (top_->phase == Phase::Decided) {
    top_->phase = Phase::Started;
  } else if (top_->awaited_form) {
    effect(NavigationEffect::Kind::Notice, kFormMaybeNotSent);
    end_top_navigation();
  }
}

// A page committing replaces the one shown, whose load is over with it.
void NavigationPolicy::top_load_committed() {
  if (settling_) settled();
  if (!top_ || top_->phase != Phase::Started) return;
  if (!top_->by_user) {
    settling_ = ++pages_committed_;
    effect(NavigationEffect::Kind::SettleLater, {}, *settling_);
  }
  end_top_navigation();
}

void NavigationPolicy::top_load_finished() {
  if (settling_) settled();
}

void NavigationPolicy::settle(int page) {
  if (settling_ == page) settled();
}

void NavigationPolicy::settled() {
  settling_.reset();
  if (!top_ && !program_pages_.empty()) effect(NavigationEffect::Kind::ShowNextLater);
}

void NavigationPolicy::top_load_failed(bool cancelled_by_another) {
  if (settling_) settled();
  if (!top_ || top_->phase != Phase::Started) return;
  if (cancelled_by_another) cancelled(true);
  else end_top_navigation();
}

void NavigationPolicy::top_same_document(std::string_view url) { frame_response(url); }

void NavigationPolicy::frame_response(std::string_view url) {
  if (top_ && top_->by_user && top_->phase != Phase::Started && unfragmented(url) == unfragmented(top_->url))
    end_top_navigation();
}

void NavigationPolicy::download_began(std::string_view url) {
  if (top_ && unfragmented(url) == unfragmented(top_->url)) end_top_navigation();
}

void NavigationPolicy::program_page(std::string url) {
  program_pages_.push_back(std::move(url));
  // A click of the user whose load has not begun holds no page of the program:
  // the program's newer page takes the top.
  if (top_ && top_->by_user && top_->phase != Phase::Started) {
    if (!top_->remakeable) effect(NavigationEffect::Kind::Notice, kFormMaybeNotSent);
    top_.reset();
  }
  show_next_program_page();
}

void NavigationPolicy::show_next_program_page() {
  while (!top_ && !settling_ && !program_pages_.empty()) {
    std::string url = std::move(program_pages_.front());
    program_pages_.pop_front();
    // Out of the grant: the system browser, without the window asking first.
    if (!in_grant_(url)) {
      effect(NavigationEffect::Kind::OpenInBrowser, std::move(url));
      continue;
    }
    top_ = TopNavigation{url, false, true, Phase::Asked, 0, std::nullopt};
    effect(NavigationEffect::Kind::DropForeignFrames);
    effect(NavigationEffect::Kind::Load, std::move(url));
  }
}

// The top's navigation was stopped by another: a GET is made again, from its
// start, after the view's handler returned; a form's is not (it would be sent
// twice, or without its data), and neither is one stopped too often: the user
// is told.
void NavigationPolicy::cancelled(bool maybe_sent) {
  if (!top_->remakeable) {
    effect(NavigationEffect::Kind::Notice, maybe_sent ? kFormMaybeNotSent : kFormNotSent);
    end_top_navigation();
    return;
  }
  if (top_->remakes >= kRemakesAtMost) {
    effect(NavigationEffect::Kind::Notice, kPageNotShown);
    end_top_navigation();
    return;
  }
  ++top_->remakes;
  top_->phase = Phase::Asked;
  effect(NavigationEffect::Kind::RemakeLater, {}, top_->remakes);
}

void NavigationPolicy::remake(int attempt) {
  if (!top_ || top_->remakes != attempt || top_->phase != Phase::Asked) return;
  effect(NavigationEffect::Kind::DropForeignFrames);
  effect(NavigationEffect::Kind::Load, top_->url);
}

void NavigationPolicy::end_top_navigation() {
  top_.reset();
  if (!program_pages_.empty()) effect(NavigationEffect::Kind::ShowNextLater);
}

void NavigationPolicy::note(std::string_view url, bool by_user) {
  navigations_.emplace_back(std::string(unfragmented(url)), by_user);
  if (navigations_.size() > kNavigationsKept) navigations_.pop_front();
}

bool NavigationPolicy::started_by_user(std::string_view url) const {
  const std::string_view key = unfragmented(url);
  for (auto it = navigations_.rbegin(); it != navigations_.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return false;
}

}  // namespace ostrel::shell
