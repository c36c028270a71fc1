// The top's navigations of a window that shows remote pages within a grant:
// which navigation may go on, which address the system browser gets, which of
// the program's pages loads when, and what the user is told when a navigation
// could not be made. No toolkit here: the view feeds the policy its events
// (the user's acts, the navigation questions with their action's facts, the
// top's load started, committed, failed, a frame's response, a download) and
// carries out the effects it queues, in order.
//
// What it promises:
// - An act of the user counts once, for the element it was made on: only a
//   navigation to the address of the link (or the form) the user activated,
//   asked while the user's gesture holds and before the user's next press or
//   key, is the user's. A script's click, a frame's move of the top and a
//   timer are never the user's.
// - The user's navigation out of the grant opens in the system browser, which
//   the window never fetches; in the grant it loads. A navigation the user made
//   in a frame, or to a place in the page shown, leaves the top as it is.
// - The program's pages show one after the other; each waits only for a load
//   of the top that is under way, never for a click that loads nothing in it,
//   and for the page of the program's before it to have loaded (a few seconds
//   at most), so that each runs its scripts before the next replaces it.
//   A page that cannot be shown is never dropped silently: the user is told.
// - A form the user submits is never sent twice: a cancelled navigation that
//   is not a GET is not made again, and the user is told it may not be sent.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::shell {

// The user's activation of a link or of a form's button (a trusted click: the
// pointer's, or Return on a focused link), as the program's own script saw it
// in the frame where it happened.
struct UserAct {
  enum class Moves { Top, Frame, NewWindow };
  Moves moves = Moves::Top;    // the window its navigation moves
  bool same_document = false;  // a place in the document shown: no load
  bool form = false;           // a form's button: the address is the form's action
  std::string method = "get";  // a form's method, lower case
  std::string address;         // absolute
};

// The act in the form the program's script posts it: "act", where it moves
// ("top", "frame", "new"), "1" for a place in the same document else "0",
// "link" or the form's method, then the address; one a line. None when the
// text is not such an act.
std::optional<UserAct> parse_user_act(std::string_view text);

// The facts of a navigation question.
struct NavigationQuestion {
  enum class Kind { Link, Form, Other };
  std::string target;
  Kind kind = Kind::Other;
  bool user_gesture = false;
  bool redirect = false;
  std::string method = "GET";  // the request's
  bool new_window = false;     // asked for a new window, not of this view
};

enum class NavigationAnswer { Allow, Refuse };

// What the view must do, in order, once the policy has answered.
struct NavigationEffect {
  enum class Kind {
    DropForeignFrames,  // the page shown lets go of its frames of other origins
    Load,               // load `text` in the top
    OpenInBrowser,      // hand `text` to the system browser
    Notice,             // tell the user `text`, in the window
    ShowNextLater,      // once the view's handler returned: show_next_program_page()
    RemakeLater,        // once the view's handler returned: remake(attempt)
    SettleLater,        // kSettleMs from now: settle(attempt)
  };
  Kind kind;
  std::string text;
  int attempt = 0;
  friend bool operator==(const NavigationEffect&, const NavigationEffect&) = default;
};

class NavigationPolicy {
 public:
  // Whether a top-level page at the address may show in the window.
  using InGrant = std::function<bool(std::string_view url)>;
  explicit NavigationPolicy(InGrant in_grant) : in_grant_(std::move(in_grant)) {}

  // Given up after this many cancellations, the user told: something
  // cancels the navigation on purpose.
  static constexpr int kRemakesAtMost = 16;
  // How long a page of the program that committed may hold the next one
  // while it loads what it needs, and has not finished.
  static constexpr int kSettleMs = 3000;
  static constexpr char kPageNotShown[] =
      "La page demandée n'a pas pu être affichée : une autre page en a empêché le chargement.";
  static constexpr char kFormNotSent[] =
      "Le formulaire n'a pas été envoyé : une autre page a interrompu son envoi. Vous pouvez l'envoyer de nouveau.";
  static constexpr char kFormMaybeNotSent[] =
      "L'envoi du formulaire a été interrompu : il n'est peut-être pas parvenu au serveur.";

  // The user pressed a button or a key on the view: an act not yet spent is over.
  void user_input();
  // The user activated a link or a form's button (see UserAct). A form that
  // moves the top is the top's navigation from now on: its own question comes
  // later, the page's process having put its sending off, and a move of the
  // top before it takes its place there.
  void user_act(UserAct act);
  // A navigation asked of the view, any frame's, or for a new window.
  NavigationAnswer navigation(const NavigationQuestion& q);
  // The top's main resource at `url` is out of the grant and refused: the top's
  // own navigation (led out of the grant by a redirect) goes to the browser.
  void top_response_refused(std::string_view url);
  void top_load_started();
  void top_load_committed();
  // The top's load is over: the page and what it needs loaded, its scripts
  // run, or its load failed.
  void top_load_finished();
  void top_load_failed(bool cancelled);
  // The top's address changed without a load (a place in the page, the page's history).
  void top_same_document(std::string_view url);
  // The response of a frame's page.
  void frame_response(std::string_view url);
  // A download began from the view.
  void download_began(std::string_view url);
  // The program asks for its page at `url`: now, or once the top's load under way is over.
  void program_page(std::string url);
  // The later halves of ShowNextLater and RemakeLater.
  void show_next_program_page();
  void remake(int attempt);
  // The later half of SettleLater.
  void settle(int page);

  // The effects queued since the last call, in order.
  std::vector<NavigationEffect> take_effects() { return std::exchange(effects_, {}); }

  // A navigation of a view that decides nothing, and whether the user made it.
  void note(std::string_view url, bool by_user);
  // Whether the latest navigation to `url` was the user's.
  bool started_by_user(std::string_view url) const;
  // Whether a navigation of the top is under way.
  bool navigating() const { return top_.has_value(); }
  // Whether the page shown is being left for sure: for a page of the
  // program's, or for a navigation made again (the user's first try may still
  // prove to be a download or a frame's own).
  bool leaving_page() const { return top_ && (!top_->by_user || top_->remakes > 0); }
  // Whether a page of the program's is on its way: asked for, or its
  // navigation under way.
  bool program_page_on_its_way() const { return !program_pages_.empty() || (top_ && !top_->by_user); }

 private:
  // Asked: we asked for the load, its question not seen yet; Decided: its
  // question was answered, its load not begun; Started: its load began.
  enum class Phase { Asked, Decided, Started };
  struct TopNavigation {
    std::string url;
    bool by_user = false;
    bool remakeable = true;  // a GET, made again when something else cancels it
    Phase phase = Phase::Asked;
    int remakes = 0;
    std::optional<UserAct> awaited_form;  // the user's form, its question not seen yet
  };

  static bool act_matches(const UserAct& act, const NavigationQuestion& q);
  NavigationAnswer refuse();
  // The user's navigation to `url` in the grant takes the top.
  void take_top_for_user(const std::string& url, bool remakeable, Phase phase);
  void end_top_navigation();
  void settled();
  void cancelled(bool maybe_sent);
  void effect(NavigationEffect::Kind kind, std::string text = {}, int attempt = 0) {
    effects_.push_back({kind, std::move(text), attempt});
  }

  InGrant in_grant_;
  std::optional<UserAct> act_;
  std::optional<TopNavigation> top_;
  std::deque<std::string> program_pages_;
  // The program's page shown, its load not over: a page of the program
  // asked next waits for it, else it would stop the page's parsing, and
  // the page would never run its scripts. Its number, that of its timer.
  std::optional<int> settling_;
  int pages_committed_ = 0;
  static constexpr std::size_t kNavigationsKept = 64;
  std::deque<std::pair<std::string, bool>> navigations_;  // the latest at the back
  std::vector<NavigationEffect> effects_;
};

}  // namespace ostrel::shell
