// The check that the program runs with the rights of the Administrators group.
#pragma once

#include <optional>
#include <string>

namespace vesk::ctl {

// nullopt when the caller's token is a member of BUILTIN\Administrators (an enabled one, not a
// deny-only SID); else the message to print. With VESKCTL_DROP_ADMINISTRATORS=1 in the
// environment the test is made on a restricted copy of the process token in which the group is
// deny-only, which is what a member sees who has not been given the group's rights: the tests
// show the refusal on a machine where the user is an administrator.
std::optional<std::string> CheckAdministrator();

}  // namespace vesk::ctl
