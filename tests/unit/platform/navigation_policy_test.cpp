// The top's navigation policy as a table of event sequences: each row feeds
// the policy what the view would report and reads back its answers and
// effects, one line each, in order.
#include "core/navigation_policy.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <variant>
#include <vector>

namespace ostrel::shell {
namespace {

using Moves = UserAct::Moves;
using Kind = NavigationQuestion::Kind;

// Held without a closing slash: paths are appended with their own, and the rule given to the
// policy in run() adds one before it compares.
const std::string kServer = "https://srv.example";
const std::string kOther = "https://other.example";

// Leaves form and method at their defaults, so the act stands for a link. The address decides
// which question the act answers: after link_act(kGranted), ask(kAway) is let through as a
// script's click, and the act is still there for ask(kGranted).
UserAct link_act(std::string address, Moves moves = Moves::Top, bool same_document = false) {
  UserAct a;
  a.moves = moves;
  a.same_document = same_document;
  a.address = std::move(address);
  return a;
}

// Leaves moves at its default, so the one row about a frame's form sets it afterwards. Rows give
// the method in lower case while posted() asks with "POST", and they expect "post" to match it, so
// the policy's comparison must not depend on case.
UserAct form_act(std::string action, std::string method) {
  UserAct a;
  a.form = true;
  a.method = std::move(method);
  a.address = std::move(action);
  return a;
}

// A navigation question: a link clicked with the user's gesture unless said.
NavigationQuestion ask(std::string target, Kind kind = Kind::Link, bool gesture = true) {
  // The fields not set here keep their defaults; posted(), new_window() and one row's redirect
  // change them on the question they get back.
  NavigationQuestion q;
  q.target = std::move(target);
  q.kind = kind;
  q.user_gesture = gesture;
  return q;
}

// Carries the user's gesture like a click, so the act made before it makes the difference: for the
// same target the question is refused after form_act(kForm, "get") and allowed after
// form_act(kForm, "post").
NavigationQuestion posted(std::string target) {
  NavigationQuestion q = ask(std::move(target), Kind::Form);
  q.method = "POST";
  return q;
}

// The script's window.open and the user's target=_blank clicks ask this same question, and it is
// refused in each of those rows. What differs is the act before it: with one, the refusal is
// followed by a load in the window or by the browser; without one, by nothing.
NavigationQuestion new_window(std::string target) {
  NavigationQuestion q = ask(std::move(target));
  q.new_window = true;
  return q;
}

// A page or a frame moving the top on its own.
NavigationQuestion moved(std::string target) { return ask(std::move(target), Kind::Other, false); }

// The empty structs carry no data. run() picks the policy call by the alternative a Step holds, so
// each event needs a type of its own.
struct Input {};
struct Started {};
struct Committed {};
struct Finished {};
struct Timer {};  // the oldest timer left for the view's main loop runs out
// True is a load that was stopped, false one that ended in an error. The rows expect different
// outcomes: a cancelled page of the program is loaded again, while an error after its commit lets
// the next page show.
struct Failed {
  bool cancelled;
};
// Tells the policy that an address it took for the top's was answered in a frame. In its row the
// page's own move is allowed afterwards, although the click's load never started or committed in
// the top.
struct FrameResponse {
  std::string url;
};
// Stands in for a whole load: a click on a place in the page brings no Started, Committed or
// Finished, so this is the event that ends it.
struct SameDocument {
  std::string url;
};
struct Download {
  std::string url;
};
// A page the program wants shown. Rows may give several in a row; those in the grant are expected
// in the order given, a later one waiting until the one before it has settled.
struct Program {
  std::string url;
};
// The outcome depends on whose load it was. After the user's click on /go the refused address goes
// to the browser; after a move the page made on its own, nothing is logged for it.
struct TopResponseRefused {
  std::string url;
};
struct Later {};  // the view's main loop runs what was left for it
struct Mark {     // a line of the row's own in the log, to show what came before what
  std::string text;
};

using Step =
    std::variant<UserAct, Input, NavigationQuestion, Started, Committed, Finished, Failed, FrameResponse, SameDocument,
                 Download, Program, TopResponseRefused, Later, Timer, Mark>;

// The log is compared as a whole, so expected also states what must not happen: one extra notice,
// load or dropped frame fails the row.
struct Row {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> expected;
};

// Runs the steps; the answers and effects as lines.
std::vector<std::string> run(const std::vector<Step>& steps) {
  // The slash is part of the rule: compared with kServer alone, an address on the host
  // srv.example.other would start the same way and count as the server's.
  NavigationPolicy policy([](std::string_view url) { return url.starts_with(kServer + "/"); });
  std::vector<std::string> log;
  // Deferred effects wait here until a Later step, so a row decides which events come between the
  // policy asking for one and its being run.
  std::vector<NavigationEffect> later;
  // First in, first out, and an entry leaves only through a Timer step. A page that finishes does
  // not take its timer out of the queue, so an old timer can run out while a later page is
  // loading.
  std::deque<NavigationEffect> timers;
  // Writes the effects in the order the policy hands them over. The deferred kinds add no line of
  // their own; they show only through what running them brings about.
  auto drain = [&] {
    for (const NavigationEffect& e : policy.take_effects()) {
      switch (e.kind) {
        case NavigationEffect::Kind::DropForeignFrames: log.push_back("drop frames"); break;
        case NavigationEffect::Kind::Load: log.push_back("load " + e.text); break;
        case NavigationEffect::Kind::OpenInBrowser: log.push_back("browser " + e.text); break;
        case NavigationEffect::Kind::Notice: log.push_back("notice " + e.text); break;
        // Both kinds share one queue, which keeps them in the order they were asked for; the Later
        // step reads the kind again to choose the call.
        case NavigationEffect::Kind::ShowNextLater:
        case NavigationEffect::Kind::RemakeLater: later.push_back(e); break;
        case NavigationEffect::Kind::SettleLater: timers.push_back(e); break;
      }
    }
  };
  for (const Step& step : steps) {
    // A step holds one alternative, so one branch runs. What the call leaves as effects is
    // collected by the drain() after the chain.
    if (auto* a = std::get_if<UserAct>(&step)) policy.user_act(*a);
    else if (std::holds_alternative<Input>(step)) policy.user_input();
    else if (auto* q = std::get_if<NavigationQuestion>(&step))
      log.push_back(policy.navigation(*q) == NavigationAnswer::Allow ? "allow " + q->target : "refuse " + q->target);
    else if (std::holds_alternative<Started>(step)) policy.top_load_started();
    else if (std::holds_alternative<Committed>(step)) policy.top_load_committed();
    else if (std::holds_alternative<Finished>(step)) {
      // Logged before the call, so whatever the end of the load sets free stands after this line.
      // Rows use it to show that the next page did not load earlier.
      log.push_back("finished");
      policy.top_load_finished();
    }
    else if (auto* f = std::get_if<Failed>(&step)) policy.top_load_failed(f->cancelled);
    else if (auto* r = std::get_if<FrameResponse>(&step)) policy.frame_response(r->url);
    else if (auto* s = std::get_if<SameDocument>(&step)) policy.top_same_document(s->url);
    else if (auto* d = std::get_if<Download>(&step)) policy.download_began(d->url);
    else if (auto* p = std::get_if<Program>(&step)) policy.program_page(p->url);
    else if (auto* t = std::get_if<TopResponseRefused>(&step)) policy.top_response_refused(t->url);
    else if (std::holds_alternative<Later>(step)) {
      drain();
      // The queue is emptied before its entries run. An effect that these calls defer in turn is
      // collected by the drain() at the end of the step and waits for the next Later; without the
      // exchange the old entries would run again there.
      for (const NavigationEffect& e : std::exchange(later, {})) {
        if (e.kind == NavigationEffect::Kind::ShowNextLater) policy.show_next_program_page();
        else policy.remake(e.attempt);
      }
    } else if (auto* m = std::get_if<Mark>(&step)) {
      log.push_back(m->text);
    } else if (std::holds_alternative<Timer>(step)) {
      drain();
      log.push_back("timer");
      // With no timer waiting, the step leaves just its "timer" line and the policy is not called.
      if (!timers.empty()) {
        // The attempt kept in the effect ties the timer to the load it was set for. In the row
        // with three pages, the first Timer hands over the attempt of kShare, which has finished,
        // and the Later after it brings nothing; the second hands over that of kShare2, and the
        // next Later loads kShare3.
        policy.settle(timers.front().attempt);
        timers.pop_front();
      }
    }
    // Drained after every step, so an effect stands right behind the step that caused it and not
    // behind a later one.
    drain();
  }
  return log;
}

// Three pages that differ in the query alone, so each load line shows which page it was. These
// strings are built from kServer and kOther when the program starts, in the order they are
// declared, so they have to stay below those two.
const std::string kShare = kServer + "/files/?share=1";
const std::string kShare2 = kServer + "/files/?share=2";
const std::string kShare3 = kServer + "/files/?share=3";
// Two different addresses out of the grant, so that the log can tell a clicked link from kSteal,
// the address a page moves the top to in order to get in the way.
const std::string kAway = kOther + "/clicked/";
const std::string kSteal = kOther + "/steal/";
const std::string kGranted = kServer + "/files/?step=1";
const std::string kForm = kServer + "/files/form";
// Uses the "notice " prefix that run() writes and the policy's own constants, so a reworded
// message needs no change in the rows.
const std::string kNotSent = std::string("notice ") + NavigationPolicy::kFormNotSent;
const std::string kMaybeNotSent = std::string("notice ") + NavigationPolicy::kFormMaybeNotSent;

TEST(NavigationPolicyTest, EachRowAnswersAsTheUserAndTheProgramAsked) {
  // Each load the policy makes is preceded by "drop frames". An example, the row where the user's
  // click stops the program's page: Program logs "drop frames" and "load"; the act and its
  // question log "allow" and one "drop frames"; Started and Committed log nothing; Later then logs
  // a second "drop frames" and the page's "load" again.
  const std::vector<Row> rows = {
      // A click that loads nothing in the top holds no page of the program.
      {"a same-origin frame's link to a place in it",
       {link_act(kServer + "/files/frame#x", Moves::Frame), ask(kServer + "/files/frame#x"), Program{kShare}},
       {"allow " + kServer + "/files/frame#x", "drop frames", "load " + kShare}},
      {"a place in the top after the page's own pushState",
       {link_act(kServer + "/files/app#x", Moves::Top, true), ask(kServer + "/files/app#x"), Program{kShare}},
       {"allow " + kServer + "/files/app#x", "drop frames", "load " + kShare}},
      {"a place in the top, seen only as the address changing without a load",
       {link_act(kServer + "/files/app#x"), ask(kServer + "/files/app#x"), SameDocument{kServer + "/files/app#x"},
        Program{kShare}},
       {"allow " + kServer + "/files/app#x", "drop frames", "drop frames", "load " + kShare}},
      {"a foreign frame's link moving that frame to a granted address",
       {link_act(kGranted, Moves::Frame), ask(kGranted), Program{kShare}},
       {"allow " + kGranted, "drop frames", "load " + kShare}},
      {"a same-origin frame's link answering 302",
       {link_act(kServer + "/go", Moves::Frame), ask(kServer + "/go"),
        [] {
          // Neither moved() nor ask() takes a redirect flag, so the question is finished in place.
          // Its target is out of the grant and still allowed, as the act before it moved a frame;
          // the same kind of redirect after a click in the top ends in the browser, in a row
          // further down.
          NavigationQuestion q = moved(kAway);
          q.redirect = true;
          return q;
        }(),
        Program{kShare}},
       {"allow " + kServer + "/go", "allow " + kAway, "drop frames", "load " + kShare}},
      {"after a frame's link the page's own navigation goes on, to its own address",
       {link_act(kGranted, Moves::Frame), ask(kGranted), moved(kServer + "/files/clicked")},
       {"allow " + kGranted, "allow " + kServer + "/files/clicked"}},
      {"a click thought the top's that proves a frame's",
       {link_act(kGranted), ask(kGranted), FrameResponse{kGranted}, moved(kServer + "/files/clicked"), Program{kShare}},
       {"allow " + kGranted, "drop frames", "allow " + kServer + "/files/clicked", "drop frames", "load " + kShare}},
      {"the program's page takes the top from a click whose load never began",
       {link_act(kGranted), ask(kGranted), Program{kShare}, Started{}, Committed{}},
       {"allow " + kGranted, "drop frames", "drop frames", "load " + kShare}},
      {"a click whose load began holds the program's page until it committed",
       {link_act(kGranted), ask(kGranted), Started{}, Program{kShare}, Committed{}, Later{}},
       {"allow " + kGranted, "drop frames", "drop frames", "load " + kShare}},

      // An act counts once, for the element it was made on, while its event lasts.
      {"a script's click while the user types: no act",
       {Input{}, ask(kAway)},
       {"allow " + kAway}},
      {"a script's click on another link than the user's",
       {link_act(kGranted), ask(kAway), ask(kGranted)},
       {"allow " + kAway, "allow " + kGranted, "drop frames"}},
      {"the act is spent by its navigation",
       {link_act(kAway), ask(kAway), ask(kAway)},
       {"refuse " + kAway, "browser " + kAway, "allow " + kAway}},
      {"the act is over at the user's next press or key",
       {link_act(kAway), Input{}, ask(kAway)},
       {"allow " + kAway}},
      {"without the user's gesture no navigation is the user's",
       {link_act(kAway), ask(kAway, Kind::Link, false)},
       {"allow " + kAway}},
      {"a link's act does not answer for a form",
       {link_act(kAway), ask(kAway, Kind::Form)},
       {"allow " + kAway}},
      {"a script's window.open",
       {new_window(kAway)},
       {"refuse " + kAway}},

      // Keyboard activation is decided as the pointer's.
      {"Return on a link out of the grant",
       {link_act(kAway), ask(kAway)},
       {"refuse " + kAway, "browser " + kAway}},
      {"Return on a frame's link to the top out of the grant",
       {link_act(kAway, Moves::Top), ask(kAway)},
       {"refuse " + kAway, "browser " + kAway}},
      {"Return on a link in the grant loads it",
       {link_act(kGranted), ask(kGranted), Started{}, Committed{}, Program{kShare}},
       {"allow " + kGranted, "drop frames", "drop frames", "load " + kShare}},
      {"a target=_blank link in the grant shows in the window",
       {link_act(kGranted, Moves::NewWindow), new_window(kGranted)},
       {"refuse " + kGranted, "drop frames", "load " + kGranted}},
      {"a target=_blank link out of the grant",
       {link_act(kAway, Moves::NewWindow), new_window(kAway)},
       {"refuse " + kAway, "browser " + kAway}},

      // The program's pages: never given up silently, never passed over.
      {"a move asked before the program's question was seen is the older one: no remake",
       {Program{kShare}, moved(kSteal), moved(kShare), Started{}, Committed{}},
       {"drop frames", "load " + kShare, "refuse " + kSteal, "allow " + kShare}},
      {"a move asked after the program's question stopped it: made again",
       {Program{kShare}, moved(kShare), moved(kSteal), Later{}, moved(kShare), Started{}, Committed{}},
       {"drop frames", "load " + kShare, "allow " + kShare, "refuse " + kSteal, "drop frames", "load " + kShare,
        "allow " + kShare}},
      {"a started load of the program's page cancelled: made again",
       {Program{kShare}, moved(kShare), Started{}, Failed{true}, Later{}},
       {"drop frames", "load " + kShare, "allow " + kShare, "drop frames", "load " + kShare}},
      {"a page committing before the program's load began does not make it again",
       {Program{kShare}, moved(kShare), Committed{}, Started{}, Committed{}, Finished{}, Program{kShare2}},
       {"drop frames", "load " + kShare, "allow " + kShare, "finished", "drop frames", "load " + kShare2}},
      {"the program's next page waits until the page shown has loaded, its scripts run",
       {Program{kShare}, Program{kShare2}, moved(kShare), Started{}, Committed{}, Later{}, Program{kShare3}, Later{},
        Finished{}, Later{}, moved(kShare2), Started{}, Committed{}, Finished{}, Later{}},
       {"drop frames", "load " + kShare, "allow " + kShare, "finished", "drop frames", "load " + kShare2,
        "allow " + kShare2, "finished", "drop frames", "load " + kShare3}},
      {"a page of the program left for the page's own navigation before it finished lets the next show",
       {Program{kShare}, Program{kShare2}, moved(kShare), Started{}, Committed{}, Later{},
        moved(kServer + "/files/own"), Started{}, Committed{}, Later{}},
       {"drop frames", "load " + kShare, "allow " + kShare, "allow " + kServer + "/files/own", "drop frames",
        "load " + kShare2}},
      {"a page of the program whose load ends in a failure after it committed lets the next show",
       {Program{kShare}, Program{kShare2}, moved(kShare), Started{}, Committed{}, Later{}, Mark{"failed"}, Failed{false},
        Later{}},
       {"drop frames", "load " + kShare, "allow " + kShare, "failed", "drop frames", "load " + kShare2}},
      {"a page of the program that never ends loading holds the next only until its timer, and a timer of an "
       "earlier page ends nothing",
       {Program{kShare}, Program{kShare2}, Program{kShare3}, moved(kShare), Started{}, Committed{}, Finished{}, Later{},
        moved(kShare2), Started{}, Committed{}, Later{}, Timer{}, Later{}, Timer{}, Later{}},
       {"drop frames", "load " + kShare, "allow " + kShare, "finished", "drop frames", "load " + kShare2,
        "allow " + kShare2, "timer", "timer", "drop frames", "load " + kShare3}},
      {"the user's click while the program's page loads does not show that page again",
       {Program{kShare}, Program{kShare2}, moved(kShare), Started{}, Committed{}, Later{}, link_act(kGranted),
        ask(kGranted), Started{}, Committed{}, Later{}},
       {"drop frames", "load " + kShare, "allow " + kShare, "allow " + kGranted, "drop frames", "drop frames",
        "load " + kShare2}},
      {"the user's click stops the program's page: it shows after the user's",
       {Program{kShare}, link_act(kGranted), ask(kGranted), Started{}, Committed{}, Later{}},
       {"drop frames", "load " + kShare, "allow " + kGranted, "drop frames", "drop frames", "load " + kShare}},
      {"a load begun before the program's question was answered is another's: its page never reaches the browser",
       {moved(kSteal), Program{kShare}, Started{}, TopResponseRefused{kSteal}, moved(kShare), Started{}, Committed{}},
       {"allow " + kSteal, "drop frames", "load " + kShare, "allow " + kShare}},
      {"the user's click led out of the grant by a redirect goes to the browser",
       {link_act(kServer + "/go"), ask(kServer + "/go"), Started{}, TopResponseRefused{kAway}, Program{kShare}},
       {"allow " + kServer + "/go", "drop frames", "browser " + kAway, "drop frames", "load " + kShare}},
      {"the program's page out of the grant goes to the browser, and the next shows",
       {Program{kAway}, Program{kShare}},
       {"browser " + kAway, "drop frames", "load " + kShare}},
      {"a link that became a download leaves no page to wait for",
       {link_act(kServer + "/f.pdf"), ask(kServer + "/f.pdf"), Download{kServer + "/f.pdf"}, Program{kShare}},
       {"allow " + kServer + "/f.pdf", "drop frames", "drop frames", "load " + kShare}},

      // The user's form: sent once, or the user told.
      {"a form posted and stopped before its load began is not sent again",
       {form_act(kForm, "post"), posted(kForm), moved(kSteal), Later{}},
       {"drop frames", "allow " + kForm, "refuse " + kSteal, kNotSent}},
      {"a form posted whose started load was cancelled is not sent again",
       {form_act(kForm, "post"), posted(kForm), Started{}, Failed{true}, Later{}},
       {"drop frames", "allow " + kForm, kMaybeNotSent}},
      {"a form posted and taken over by the program's page",
       {form_act(kForm, "post"), posted(kForm), Program{kShare}},
       {"drop frames", "allow " + kForm, kMaybeNotSent, "drop frames", "load " + kShare}},
      {"a move of the top taking the place of the user's form, whose question comes all the same",
       {form_act(kForm, "post"), moved(kSteal), posted(kForm), Started{}, Committed{}},
       {"drop frames", "refuse " + kSteal, kMaybeNotSent, "allow " + kForm, "drop frames"}},
      {"another load beginning before the user's form was asked took its place",
       {form_act(kForm, "post"), Started{}, Program{kShare}},
       {"drop frames", kMaybeNotSent, "drop frames", "load " + kShare}},
      {"the user's form awaited while the user presses again",
       {form_act(kForm, "post"), Input{}, posted(kForm)},
       {"drop frames", "allow " + kForm}},
      {"the user's form awaited holds the program's page no more than a click",
       {form_act(kForm, "post"), Program{kShare}},
       {"drop frames", kMaybeNotSent, "drop frames", "load " + kShare}},
      {"a form sent with GET carries its fields in the query",
       {form_act(kServer + "/files/search", "get"), ask(kServer + "/files/search?q=a", Kind::Form)},
       {"drop frames", "allow " + kServer + "/files/search?q=a"}},
      {"a form's act does not answer for another method",
       {form_act(kForm, "get"), posted(kForm)},
       {"drop frames", "refuse " + kForm, kMaybeNotSent}},
      {"a frame's form moves the frame",
       {[] {
          // form_act() has no argument for this. With the frame as its target the act drops no
          // frames, and the program's page that follows loads without a notice about the form,
          // unlike in the rows where the form moves the top.
          UserAct a = form_act(kForm, "post");
          a.moves = Moves::Frame;
          return a;
        }(),
        posted(kForm), Program{kShare}},
       {"allow " + kForm, "drop frames", "load " + kShare}},
  };
  for (const Row& row : rows) {
    // Every row fails on the same statement below, so the name is what tells them apart. run()
    // makes a new policy each time; no state passes from one row to the next.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.steps), row.expected);
  }
}

// However often something stops the program's page, it shows or the user is
// told; and the pages after it still show.
TEST(NavigationPolicyTest, AProgramPageStoppedAgainAndAgainIsToldAndTheNextShows) {
  // The second page is there from the start, so that giving up on the first can be seen to let it
  // through.
  std::vector<Step> steps = {Program{kShare}, Program{kShare2}};
  // Runs one round more than the limit. In each round the page's load is allowed, a foreign move
  // stops it, and Later acts on that: the first kRemakesAtMost rounds load the page again, the
  // last one gives it up.
  for (int i = 0; i <= NavigationPolicy::kRemakesAtMost; ++i) {
    steps.push_back(moved(kShare));
    steps.push_back(moved(kSteal));
    steps.push_back(Later{});
  }
  const std::vector<std::string> log = run(steps);
  // Counts the first load, made by the Program step, and the remakes. With a limit of 2, for
  // example, three rounds would run and three loads of kShare would be logged, the third round
  // adding none.
  int loads = 0;
  for (const auto& line : log) loads += line == "load " + kShare;
  EXPECT_EQ(loads, 1 + NavigationPolicy::kRemakesAtMost);
  // Must end the test when it fails: the size is unsigned, so the subtractions below would wrap
  // round on a shorter log.
  ASSERT_GE(log.size(), 3u);
  // The log has to end with the notice, one line not checked here, and the load of the next page.
  EXPECT_EQ(log[log.size() - 3], std::string("notice ") + NavigationPolicy::kPageNotShown);
  EXPECT_EQ(log[log.size() - 1], "load " + kShare2);
}

TEST(NavigationPolicyTest, ReadsOnlyTheProgramsOwnActs) {
  // The text is five lines: the word act, what moves, 0 or 1 for the same document, link or a
  // form's method, and the address. The fields after ok are compared only when the text is
  // accepted, so the refused cases just fill them.
  struct Case {
    const char* text;
    bool ok;
    Moves moves;
    bool same;
    bool form;
    const char* address;
  };
  const Case cases[] = {
      {"act\ntop\n0\nlink\nhttps://a/x", true, Moves::Top, false, false, "https://a/x"},
      {"act\nframe\n1\nlink\nhttps://a/x#y", true, Moves::Frame, true, false, "https://a/x#y"},
      {"act\nnew\n0\npost\nhttps://a/f", true, Moves::NewWindow, false, true, "https://a/f"},
      {"act\ntop\n0\nlink\n", false, {}, false, false, ""},
      {"act\nsomewhere\n0\nlink\nhttps://a/x", false, {}, false, false, ""},
      {"act\ntop\n2\nlink\nhttps://a/x", false, {}, false, false, ""},
      {"act\ntop\n0\nput\nhttps://a/x", false, {}, false, false, ""},
      {"act\ntop\n0\nlink\nhttps://a/x\nhttps://b/", false, {}, false, false, ""},
      {"click\ntop\n0\nlink\nhttps://a/x", false, {}, false, false, ""},
      {"act\ntop", false, {}, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto act = parse_user_act(c.text);
    // Ends the whole test at the first wrong verdict, so the comparisons below only see cases that
    // were meant to be accepted.
    ASSERT_EQ(act.has_value(), c.ok);
    if (!act) continue;
    EXPECT_EQ(act->moves, c.moves);
    EXPECT_EQ(act->same_document, c.same);
    EXPECT_EQ(act->form, c.form);
    EXPECT_EQ(act->address, c.address);
  }
  // Formed like the first case and 70025 characters long, so its length is the reason it is
  // refused.
  EXPECT_FALSE(parse_user_act("act\ntop\n0\nlink\nhttps://a/" + std::string(70000, 'x')));
}

}  // namespace
}  // namespace ostrel::shell
