// A source that reaches into the host back ends, as a program must not: built by the layering
// tests once as a program would be (it must fail) and once as the platform's internals.
#include "platform/host/media/disk_image.h"

int ProbeHostHeader() {
  return sizeof(pc::host::DiskImage) > 0 ? 0 : 1;
}
