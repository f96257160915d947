#pragma once

// Every way work moves between threads: the main queue and its test run loop, serial and
// global queues, timers and debounces on the main queue.
#include "Platform/Debouncer.h"
#include "Platform/GlobalQueue.h"
#include "Platform/MainQueue.h"
#include "Platform/RepeatingTimer.h"
#include "Platform/RunLoopMainQueue.h"
#include "Platform/SerialQueue.h"
