// The control API of the platform layer: what tests, benchmarks and the demo
// use to script the simulated world. The library's units never include it.
// Each area of the layer has its own header under MacPlatform/control/.
#pragma once

#include <MacPlatform/control/Core.h>
#include <MacPlatform/control/Displays.h>
#include <MacPlatform/control/Encoder.h>
#include <MacPlatform/control/Events.h>
#include <MacPlatform/control/System.h>
