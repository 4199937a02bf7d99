// A translation unit of its own, so that the same libraries make programs with other settings (the
// demo's, whose key is made when its build folder is first built, comes in through a header).
#include "core/BuildSettings.h"

#ifdef ZELVOR_BUILD_SETTINGS_HEADER
#include ZELVOR_BUILD_SETTINGS_HEADER
#endif

// Programs built beside the release's (the demo's, the short-stall one) keep the release's waits.
#ifndef ZELVOR_UPDATE_HELD_WAIT_MS
#define ZELVOR_UPDATE_HELD_WAIT_MS 250
#endif

const char* const UpdateBaseUrl = ZELVOR_UPDATE_BASE_URL;
const char* const UpdatePublicKey = ZELVOR_UPDATE_PUBLIC_KEY;
// Builds made before these settings existed, the demo's among them, name the defaults.
#ifndef ZELVOR_UPDATE_PRODUCT
#define ZELVOR_UPDATE_PRODUCT "Zelvor"
#endif
#ifndef ZELVOR_UPDATE_CHANNEL
#define ZELVOR_UPDATE_CHANNEL "stable"
#endif
const char* const UpdateProduct = ZELVOR_UPDATE_PRODUCT;
const char* const UpdateChannel = ZELVOR_UPDATE_CHANNEL;
const int UpdateStallSeconds = ZELVOR_UPDATE_STALL_SECONDS;
const int UpdateLowSpeedBytes = ZELVOR_UPDATE_LOW_SPEED_BYTES;
const int UpdateLowSpeedSeconds = ZELVOR_UPDATE_LOW_SPEED_SECONDS;
const bool UpdateFollowRedirects = ZELVOR_UPDATE_FOLLOW_REDIRECTS != 0;
const int UpdateHeldWaitMs = ZELVOR_UPDATE_HELD_WAIT_MS;
