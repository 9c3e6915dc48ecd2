/* The interface between the driver host (ivra-devhost) and the driver libraries it loads.
 *
 * A driver library exports IvraDriverEntry. The host calls it once after loading the library, with the
 * host's services; the driver fills in its operations. Requests reach the driver one at a time unless the
 * driver sets IVRA_DRIVER_CONCURRENT. */
#ifndef IVRA_DRIVER_ABI_H
#define IVRA_DRIVER_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IVRA_DRIVER_ABI_VERSION 3u

typedef struct IvraDevHost IvraDevHost;

typedef struct IvraDevHostApi {
    uint32_t version;
    IvraDevHost* host;
    /* The instance id of the device the driver serves ("ROOT\IVRABUS\0000"). */
    const char* (*InstanceId)(IvraDevHost* host);
    /* A value given on the host's command line as --param name=value; null when absent. */
    const char* (*Parameter)(IvraDevHost* host, const char* name);
    /* Registers a device interface of the served device; its id comes back in *interfaceId. Only
     * during IvraDriverEntry: the host publishes the interfaces once the entry has returned. */
    uint32_t (*RegisterInterface)(IvraDevHost* host, const char* classGuid, uint32_t* interfaceId);
    /* Adds a child device node below the served device: instance id "<enumerator>\<device id>\<suffix>",
     * the first hardware id being the device id. Returns a status (0 success). */
    uint32_t (*AddChild)(IvraDevHost* host, const char* enumerator, const char* suffix, const char* const* hardwareIds,
                         size_t hardwareIdCount, const char* const* compatibleIds, size_t compatibleIdCount,
                         const char* description);
    /* Removes a child that AddChild created, by its suffix. */
    uint32_t (*RemoveChild)(IvraDevHost* host, const char* enumerator, const char* suffix);
    /* A trace line of the driver (the host's standard error). */
    void (*Trace)(IvraDevHost* host, const char* text);
    /* Makes a registered interface exclusive: while one handle is open on it, a further open fails with a
     * sharing violation. */
    uint32_t (*SetExclusive)(IvraDevHost* host, uint32_t interfaceId);

    /* Version 2. */
    /* Creates a named control device ("IvraDisplayWpdFilter", opened by callers as "\\.\IvraDisplayWpdFilter")
     * at any time; its requests reach DeviceControl with the id returned in *controlId. Not exclusive. */
    uint32_t (*CreateControlDevice)(IvraDevHost* host, const char* name, uint32_t* controlId);
    /* Deletes it: no new caller reaches it, and requests of handles still open on it fail with
     * STATUS_NO_SUCH_DEVICE. */
    uint32_t (*DeleteControlDevice)(IvraDevHost* host, uint32_t controlId);
} IvraDevHostApi;

typedef struct IvraDriverOps {
    uint32_t version;
    void* context;
    /* Completes one control request: reads inSize bytes at in, writes at most outSize bytes at out and
     * their number into *bytesReturned; returns the request's status (0 success). */
    uint32_t (*DeviceControl)(void* context, uint32_t interfaceId, uint32_t code, const void* in, uint32_t inSize,
                              void* out, uint32_t outSize, uint32_t* bytesReturned);
    /* Called once before the host unloads the library. */
    void (*Unload)(void* context);
    /* IVRA_DRIVER_CONCURRENT: the driver serialises what it must itself, so requests of different
     * callers may reach it at the same time. Zero: one request at a time. */
    uint32_t flags;
    /* Optional (version 3): the last open handle on a registered interface has closed, also when its
     * caller was killed. A caller that opens a handle meanwhile is served once this call has returned. */
    void (*AllCallersGone)(void* context, uint32_t interfaceId);
} IvraDriverOps;

#define IVRA_DRIVER_CONCURRENT 0x1u

/* Exported by every driver library. Returns 0 when the driver is ready. */
typedef uint32_t (*IvraDriverEntryFn)(const IvraDevHostApi* api, IvraDriverOps* ops);
#define IVRA_DRIVER_ENTRY_NAME "IvraDriverEntry"

#ifdef __cplusplus
}
#endif

#endif
