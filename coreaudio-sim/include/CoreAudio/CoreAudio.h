/* Stand-in for the platform's CoreAudio off Apple: the audio object property API with the names,
   types, signatures and values of the platform, answered by the simulated audio service. */
#ifndef VELLORAN_SIM_COREAUDIO_H
#define VELLORAN_SIM_COREAUDIO_H

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef UInt32 AudioObjectID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

typedef struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

/* The stream configuration ('slay'): one buffer per stream, with its channel count. */
typedef struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
} AudioBuffer;

typedef struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1]; /* mNumberBuffers of them */
} AudioBufferList;

/* Qualified lookups ('duid', 'lscn'): input and output buffers with their sizes. */
typedef struct AudioValueTranslation {
  void* mInputData;
  UInt32 mInputDataSize;
  void* mOutputData;
  UInt32 mOutputDataSize;
} AudioValueTranslation;

typedef OSStatus (*AudioObjectPropertyListenerProc)(AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                                    const AudioObjectPropertyAddress* inAddresses,
                                                    void* inClientData);

VELLORAN_SIM_ENUM(AudioObjectID){
    kAudioObjectUnknown = 0,
    kAudioObjectSystemObject = 1,
};

/* Four-character codes, first character in the highest byte. */
VELLORAN_SIM_ENUM(AudioObjectPropertyScope){
    kAudioObjectPropertyScopeGlobal = 0x676c6f62, /* 'glob' */
    kAudioObjectPropertyScopeInput = 0x696e7074,  /* 'inpt' */
    kAudioObjectPropertyScopeOutput = 0x6f757470, /* 'outp' */
    kAudioObjectPropertyElementMain = 0,
};

VELLORAN_SIM_ENUM(AudioObjectPropertySelector){
    kAudioObjectPropertyName = 0x6c6e616d,         /* 'lnam' */
    kAudioObjectPropertyManufacturer = 0x6c6d616b, /* 'lmak' */
};

VELLORAN_SIM_ENUM(AudioObjectPropertySelector){
    kAudioHardwarePropertyDevices = 0x64657623,             /* 'dev#' */
    kAudioHardwarePropertyDeviceForUID = 0x64756964,        /* 'duid' */
    kAudioHardwarePropertyDefaultInputDevice = 0x64496e20,  /* 'dIn ' */
    kAudioHardwarePropertyDefaultOutputDevice = 0x644f7574, /* 'dOut' */
    kAudioHardwarePropertyRunLoop = 0x726e6c70,             /* 'rnlp': a CFRunLoopRef */
    kAudioHardwarePropertyServiceRestarted = 0x73727374,    /* 'srst': the audio service restarted */
};

VELLORAN_SIM_ENUM(AudioObjectPropertySelector){
    kAudioDevicePropertyDeviceUID = 0x75696420,                   /* 'uid ' */
    kAudioDevicePropertyModelUID = 0x6d756964,                    /* 'muid' */
    kAudioDevicePropertyTransportType = 0x7472616e,               /* 'tran' */
    kAudioDevicePropertyStreams = 0x73746d23,                     /* 'stm#' */
    kAudioDevicePropertyJackIsConnected = 0x6a61636b,             /* 'jack' */
    kAudioDevicePropertyDataSource = 0x73737263,                  /* 'ssrc' */
    kAudioDevicePropertyDataSourceNameForIDCFString = 0x6c73636e, /* 'lscn' */
    kAudioDevicePropertyMute = 0x6d757465,                        /* 'mute' */
    kAudioDevicePropertyVolumeScalar = 0x766f6c6d,                /* 'volm': a Float32, 0.0 to 1.0 */
    kAudioDevicePropertyDeviceCanBeDefaultDevice = 0x64666c74,    /* 'dflt' */
    kAudioDevicePropertyStreamConfiguration = 0x736c6179,         /* 'slay': an AudioBufferList */
};

VELLORAN_SIM_ENUM(UInt32){
    kAudioDeviceTransportTypeBuiltIn = 0x626c746e, /* 'bltn' */
};

VELLORAN_SIM_ENUM(OSStatus){
    kAudioHardwareNoError = 0,
    kAudioHardwareUnspecifiedError = 0x77686174,          /* 'what' */
    kAudioHardwareUnknownPropertyError = 0x77686f3f,      /* 'who?' */
    kAudioHardwareBadPropertySizeError = 0x2173697a,      /* '!siz' */
    kAudioHardwareIllegalOperationError = 0x6e6f7065,     /* 'nope' */
    kAudioHardwareBadObjectError = 0x216f626a,            /* '!obj' */
    kAudioHardwareBadDeviceError = 0x21646576,            /* '!dev' */
    kAudioHardwareUnsupportedOperationError = 0x756e6f70, /* 'unop' */
    kAudioHardwareNotRunningError = 0x73746f70,           /* 'stop' */
    kAudioDevicePermissionsError = 0x21686f67,            /* '!hog' */
};

Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress);
OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable);
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize);
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData);
OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData);
OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData);

#ifdef __cplusplus
}
#endif

#endif
