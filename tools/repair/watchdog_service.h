#pragma once

// The KOVAWatchdog service hosted by "kova-repair --watchdog".
int runWatchdogService();
void watchdogServiceMain(int argc, char** argv);
unsigned watchdogCtrlHandler(unsigned control, unsigned eventType, void* eventData, void* context);
