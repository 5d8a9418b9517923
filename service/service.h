// The layered JSON service configuration store and the service queries built on it.
//
// A service's configuration is the shallow merge of up to three "%s.cfg" files: the
// shipped base file (must exist and pass the schema), a persistent override and a
// run-time layer. Nothing is cached: every call reads the files again. JSON objects handed
// out are json-c objects; the caller releases them with json_object_put.
#pragma once

#include <cstdint>

struct json_object;
struct VLIBCStrList;

// Configuration layers, in merge order.
enum ServiceCfgLayer : int32_t {
    SERVICE_CFG_LAYER_BASE = 0,      // "/usr/vela/etc/velaservice.d/%s.cfg"
    SERVICE_CFG_LAYER_OVERRIDE = 1,  // "/usr/vela/etc/velaservice.override/%s.cfg"
    SERVICE_CFG_LAYER_RUN = 2,       // "/run/velaservice/service/%s.cfg"
};

// Config-info items: string arrays of a service's configuration, one bit each.
enum ServiceCfgConfigInfoType : int32_t {
    SERVICE_CFG_INFO_VOLUME = 0x1,
    SERVICE_CFG_INFO_SHARE = 0x2,
    SERVICE_CFG_INFO_UPSTART = 0x4,
    SERVICE_CFG_INFO_SYSV = 0x8,
    SERVICE_CFG_INFO_REQUIRED_SERVICE = 0x10,
    SERVICE_CFG_INFO_CONFLICT_SERVICE = 0x20,
    SERVICE_CFG_INFO_FIREWALL_SECTION = 0x40,
    SERVICE_CFG_INFO_CUSTOM = 0x80,  // top-level `custom` of the run layer
    SERVICE_CFG_INFO_REQUEST_SERVICE = 0x100,
};

// Run state of a service, from `auto_start` and `pause`.
enum ServiceRunState : int32_t {
    SERVICE_RUN_STATE_START = 1,
    SERVICE_RUN_STATE_DISABLED = 2,
    SERVICE_RUN_STATE_PAUSED = 3,
};

inline constexpr const char *kServiceCfgBaseDir = "/usr/vela/etc/velaservice.d";
inline constexpr const char *kServiceCfgErrorDir = "/usr/vela/etc/velaservice.d/error";
inline constexpr const char *kServiceCfgOverrideDir = "/usr/vela/etc/velaservice.override";
inline constexpr const char *kServiceCfgRunDir = "/run/velaservice/service";
// Longest layer path the store forms, without the terminating 0.
inline constexpr int kServiceCfgPathMax = 4094;

// --- configuration store ----------------------------------------------------------------

// The layer's path for `szServ` into `szPath` (cut to `cbPath`). 0, or -1 (0x0D00).
int ServiceCfgConfigPathGet(int layer, const char *szServ, char *szPath, int cbPath);
// 0 when the file at `szPath` is a JSON object passing the base-file schema, else -1.
int ServiceCfgValidate(const char *szPath);
// One layer's root object, or null. Missing or unparsable override and run files give an
// empty object; one that holds anything but an object is deleted.
json_object *ServiceCfgLayerObjectGet(const char *szServ, int layer);
// Base, then override, then run layer merged; null when the base layer cannot be had.
json_object *ServiceCfgRootObjectGet(const char *szServ);
// Every top-level key of `pSrc`, in order, replaces the same key of `pDst` (sharing the
// value). Nothing happens unless both are objects.
void ServiceCfgObjectMerge(json_object *pSrc, json_object *pDst);
// 1 with the top-level string `szKey` of the merged configuration copied (cut to
// cbBuf - 1 characters), 0 when the key is absent, -1 on another type or failure.
int ServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf);
// Appends every string element of the array `szKey` of `pObj` not already in the list;
// the list's item count, 0 when there is no such array, -1 on bad arguments.
int ServiceCfgListGetFromArray(json_object *pObj, const char *szKey, VLIBCStrList **ppList);
// Appends the strings of config-info item `type` of the merged configuration. 0 or -1.
int ServiceCfgConfigInfoGet(const char *szServ, int type, VLIBCStrList **ppList);
// Replaces item `type` in the layer it belongs to by the list's strings (deletes it when
// the list is null or empty) and writes that layer. 0 or -1.
int ServiceCfgConfigInfoSet(const char *szServ, int type, const VLIBCStrList *pList);
// Writes `pObj` pretty-printed to `szPath` (mode 0644) so that the path holds either the
// old or the new content at any time, also across a power cut. 0 or -1.
int ServiceCfgObjectWrite(const char *szPath, json_object *pObj);
// ServiceCfgObjectWrite to the path of `layer`. 0 or -1.
int ServiceCfgRootObjectSet(const char *szServ, json_object *pObj, int layer);
// Appends the full path of every valid base file, in directory order; invalid base files
// are moved to the error directory. 0 or -1.
int ServiceCfgEnum(VLIBCStrList **ppList);

// Creates every missing directory of `szPath`. Mode -1: 0777 under the umask, else exactly
// `mode`; uid and gid both -1: no owner set, else a -1 takes the effective id. With
// `replace`, non-directories in the way are deleted. `pszFailedAt` (optional) receives the
// position in `szPath` where the walk stopped. 0, or -1 with errno and the error record
// set (EEXIST/0x0800 for a non-directory at the end, ENOTDIR/0xA100 before it, 0x3C00 when
// mkdir fails).
int VELAFSMkdirP(const char *szPath, const char **pszFailedAt, int replace, int uid, int gid,
                 int mode);

// --- service queries --------------------------------------------------------------------

// Appends the name of every service with a valid base file, in directory order. 0 or -1.
int ServiceEnum(VLIBCStrList **ppList);
// The run state (a ServiceRunState) into `pState`. 0, or -1.
int ServiceCfgServiceRunkeyGet(const char *szService, int *pState);
// Starts automatically or is paused; false on every failure.
bool ServiceIsEnabled(const char *szService);
// Its `is_package` is exactly "yes"; false on every failure.
bool ServiceIsPackage(const char *szService);
