// The storage of the endpoint property keys the SDK headers declare: defined here, in one place.
#include <windows.h>
#include <wtypes.h>
// initguid.h before the keys' header: it then defines them instead of only declaring them.
#include <initguid.h>
#include <functiondiscoverykeys_devpkey.h>
