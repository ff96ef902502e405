// Keeps the platform's insides to the platform: a program that includes a header below api/
// fails to build.
#pragma once

#ifndef BOOTAV_PLATFORM_INTERNALS
#error "below platform/api/ is the platform's own: a program sees only the headers of platform/api/"
#endif
