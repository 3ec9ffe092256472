#pragma once

// Starts the companion application "tarnvel.exe --fromdaw" from the install folder that its
// uninstall entry records. Does nothing, silently, when anything on the way fails.
void launchCompanionApp();
