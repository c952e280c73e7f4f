# macOS: the oldest system the manifest names. Included before project(), since the deployment target
# must be known when the compiler is looked at; a value the caller gives
# (-DCMAKE_OSX_DEPLOYMENT_TARGET) wins. Nothing else belongs here: a toolchain file that names Darwin
# is read only by project(), after this file's condition was checked.
set(CMAKE_OSX_DEPLOYMENT_TARGET "10.15" CACHE STRING "The oldest macOS the build runs on")
