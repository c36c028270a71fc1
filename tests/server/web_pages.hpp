// The server's own web pages, as far as the client's web window needs one: the
// files page (/files/, and its mirror view /files/?view=mirror). The page lists
// the folder and synchronises it through the window's granted commands
// (mirror_list, sync_now) of the script interface; opened anywhere else (a
// browser, a page without the grant) it says so instead. A page a test set with
// set_page() takes the place of this one.
#pragma once

#include <string>

namespace ostrel::test_server {

// The path served by files_page().
inline constexpr const char* kFilesPagePath = "/files/";

// The page's HTML. Its title ends as "Ostrel — N élément(s)" once the listing
// came, "Ostrel — refusé: {reason}" when the call was refused, and
// "Ostrel — hors de l'application" without the script interface.
std::string files_page();

}  // namespace ostrel::test_server
