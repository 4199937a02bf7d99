// A translation unit of its own, so that the same libraries make programs with other settings (the
// variants of cmake/ProgramVariant.cmake; the demo's key, made when its build folder is first built,
// comes in through a header). Every setting is defined by the build: one left out fails here.
#include "core/BuildSettings.h"

#ifdef ZELVOR_BUILD_SETTINGS_HEADER
#include ZELVOR_BUILD_SETTINGS_HEADER
#endif

const char* const UpdateBaseUrl = ZELVOR_UPDATE_BASE_URL;
const char* const UpdatePublicKey = ZELVOR_UPDATE_PUBLIC_KEY;
const char* const UpdateProduct = ZELVOR_UPDATE_PRODUCT;
const char* const UpdateChannel = ZELVOR_UPDATE_CHANNEL;
const int UpdateStallSeconds = ZELVOR_UPDATE_STALL_SECONDS;
const int UpdateLowSpeedBytes = ZELVOR_UPDATE_LOW_SPEED_BYTES;
const int UpdateLowSpeedSeconds = ZELVOR_UPDATE_LOW_SPEED_SECONDS;
const bool UpdateFollowRedirects = ZELVOR_UPDATE_FOLLOW_REDIRECTS != 0;
const int UpdateHeldWaitMs = ZELVOR_UPDATE_HELD_WAIT_MS;
