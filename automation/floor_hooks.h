#pragma once
// The hooks this floor installs in the floors below, which never include it:
// the platform link's text answers go to deliver_reply, the sync loop reads
// the welcome settings from the behaviour settings and fills a welcome's
// nickname as they say.
namespace mirvo {

// Called by each front end before the platform sign-in starts the link (and
// by tests that drive the lower floors with the automation in place).
void install_automation_hooks();

}  // namespace mirvo
