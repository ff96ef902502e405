// Keeps the host back ends to the platform: a program that includes a host header fails to build.
#pragma once

#ifndef BOOTAV_HOST_INTERNALS
#error "platform/host/ is the platform's own: a program sees only the platform's public headers"
#endif
