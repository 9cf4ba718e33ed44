/* A stand-in for the NVIDIA management library, loaded by the sensor tests through dlopen.
   The test sets what it reports with fake_nvml_configure. */
#include <string.h>

/* Only the address of a device matters; the member is there because standard C has no empty
   structs. */
struct fake_device {
    int unused;
};
static struct fake_device device0;

/* This state lives as long as the loaded library, so what one test configures stays until the next
   call of fake_nvml_configure. */
static int init_result = 0;
static int device_count = 1;
static unsigned int temperature = 0;
static unsigned long long reasons = 0;
static char name[128] = "";
/* Not reset by fake_nvml_configure, so a count covers all shutdowns since loading. */
static int shutdowns = 0;

void fake_nvml_configure(int init, int devices, unsigned int temp, unsigned long long mask, const char* n) {
    init_result = init;
    device_count = devices;
    temperature = temp;
    reasons = mask;
    /* Copies at most 127 bytes, so the last byte keeps its initial zero and ends the string. */
    strncpy(name, n, sizeof name - 1);
}

int fake_nvml_shutdowns(void) { return shutdowns; }

int nvmlInit_v2(void) { return init_result; }

int nvmlShutdown(void) {
    ++shutdowns;
    return 0;
}

int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device) {
    /* With a count of 0 even index 0 is refused. Each accepted index gets the same device0. */
    if (index >= (unsigned int)device_count) return 2; /* invalid argument */
    *device = &device0;
    return 0;
}

int nvmlDeviceGetTemperature(void* device, int sensor, unsigned int* temp) {
    if (device != &device0 || sensor != 0) return 2;
    *temp = temperature;
    return 0;
}

int nvmlDeviceGetCurrentClocksThrottleReasons(void* device, unsigned long long* mask) {
    if (device != &device0) return 2;
    *mask = reasons;
    return 0;
}

int nvmlDeviceGetName(void* device, char* out, unsigned int length) {
    /* An empty configured name makes this lookup fail while the other queries still work. */
    if (device != &device0 || name[0] == 0) return 2;
    strncpy(out, name, length);
    return 0;
}
