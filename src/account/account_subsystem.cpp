/*
 * Hands this subsystem's functions to the host through its service slots, and its command bodies
 * through the table the host passes in.
 */
#include "src/account/account_subsystem.hpp"

#include "src/account/account_lines.hpp"
#include "src/account/permissions.hpp"
#include "src/account/relogin.hpp"
#include "src/account/remote_wipe.hpp"
#include "src/account/server_info.hpp"
#include "src/account/sign_in.hpp"
#include "src/account/sign_out.hpp"
#include "src/account/wipe_report.hpp"
#include "src/notices/answer_device.hpp"
#include "src/notices/notices.hpp"
#include "src/remember/preference_commands.hpp"
#include "src/remember/prefs.hpp"
#include "src/remember/saved_password.hpp"

namespace ostrel::desktop {

void install_account(Desktop& desktop, CommandBodies& bodies) {
  Services& s = desktop.services;
  s.load_app_prefs = load_app_prefs;
  s.save_app_prefs = save_app_prefs;
  // After a completed wipe, remote_wipe_check reads the server and login through this slot to
  // choose which saved password to delete, so it must be set before a check runs.
  s.load_login_prefs = load_login_prefs;
  s.load_saved_password = load_saved_password;
  s.has_saved_password = has_saved_password;
  s.notices_loop = notices_loop;
  s.account_loop = account_loop;
  // Holds the host's change lane from the sign-in through the engine restart.
  s.auto_relogin = auto_relogin;
  // The flag that turns away overlapping checks is process-wide, not one per Host.
  s.remote_wipe_check = remote_wipe_check;
  s.report_pending_wipe = report_pending_wipe;

  register_preference_commands(bodies);
  register_login_command(bodies);
  register_logout_command(bodies);
  register_answer_device_command(bodies);
  register_server_info_command(bodies);
  // Of the two commands added here, open_permission fails if its `what` text cannot be read,
  // though the value does not affect the answer.
  register_permission_commands(bodies);
}

}  // namespace ostrel::desktop
