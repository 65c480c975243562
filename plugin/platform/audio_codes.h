// Four-character codes: classes, scopes, property selectors, status codes and IO operations.
#pragma once

#include "platform/audio_types.h"

// Four characters are packed big-endian into one integer, the first in the top byte, so "ABCD"
// gives 0x41424344. Each char passes through UInt8 first, so a byte at or above 0x80 is not
// sign-extended over the higher bytes. The array-reference parameter takes only literals of
// exactly four characters plus the terminator, so a code of three or five letters fails to
// compile.
constexpr UInt32 fourcc(const char (&code)[5]) {
    return (UInt32(UInt8(code[0])) << 24) | (UInt32(UInt8(code[1])) << 16) |
           (UInt32(UInt8(code[2])) << 8) | UInt32(UInt8(code[3]));
}

// Status codes.
inline constexpr OSStatus kAudioHardwareNoError = 0;
// Each status code is computed at compile time and converted to the signed OSStatus, so it can
// serve as a case label or a constant return value.
inline constexpr OSStatus kAudioHardwareBadObjectError = fourcc("!obj");
inline constexpr OSStatus kAudioHardwareIllegalOperationError = fourcc("nope");
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = fourcc("who?");
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = fourcc("!siz");
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = fourcc("unop");
inline constexpr OSStatus kAudioHardwareUnspecifiedError = fourcc("what");
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError = fourcc("!dat");

// Objects and classes.
inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioClassID kAudioObjectClassID = fourcc("aobj");
inline constexpr AudioClassID kAudioPlugInClassID = fourcc("aplg");
inline constexpr AudioClassID kAudioBoxClassID = fourcc("abox");
inline constexpr AudioClassID kAudioDeviceClassID = fourcc("adev");
inline constexpr AudioClassID kAudioStreamClassID = fourcc("astr");
inline constexpr AudioClassID kAudioLevelControlClassID = fourcc("levl");
inline constexpr AudioClassID kAudioVolumeControlClassID = fourcc("vlme");
inline constexpr AudioClassID kAudioBooleanControlClassID = fourcc("togl");
inline constexpr AudioClassID kAudioMuteControlClassID = fourcc("mute");
inline constexpr AudioClassID kAudioStereoPanControlClassID = fourcc("span");
inline constexpr AudioClassID kAudioSelectorControlClassID = fourcc("slct");
inline constexpr AudioClassID kAudioClockSourceControlClassID = fourcc("clck");

// Scopes.
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourcc("glob");
// The device object tables tag streams and controls with the input and output scopes. The global
// scope marks the clock source control and every address that notify builds.
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourcc("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourcc("outp");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = fourcc("****");
// The main element is 0, the element notify places in every address.
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

// Object properties.
inline constexpr UInt32 kAudioObjectPropertyBaseClass = fourcc("bcls");
inline constexpr UInt32 kAudioObjectPropertyClass = fourcc("clas");
inline constexpr UInt32 kAudioObjectPropertyOwner = fourcc("stdv");
inline constexpr UInt32 kAudioObjectPropertyName = fourcc("lnam");
inline constexpr UInt32 kAudioObjectPropertyModelName = fourcc("lmod");
inline constexpr UInt32 kAudioObjectPropertyManufacturer = fourcc("lmak");
inline constexpr UInt32 kAudioObjectPropertyOwnedObjects = fourcc("ownd");
inline constexpr UInt32 kAudioObjectPropertyIdentify = fourcc("iden");
inline constexpr UInt32 kAudioObjectPropertySerialNumber = fourcc("snum");
inline constexpr UInt32 kAudioObjectPropertyFirmwareVersion = fourcc("fwvn");
inline constexpr UInt32 kAudioObjectPropertyControlList = fourcc("ctrl");

// Plug-in properties.
inline constexpr UInt32 kAudioPlugInPropertyBoxList = fourcc("box#");
inline constexpr UInt32 kAudioPlugInPropertyTranslateUIDToBox = fourcc("uidb");
inline constexpr UInt32 kAudioPlugInPropertyDeviceList = fourcc("dev#");
inline constexpr UInt32 kAudioPlugInPropertyTranslateUIDToDevice = fourcc("uidd");
inline constexpr UInt32 kAudioPlugInPropertyResourceBundle = fourcc("rsrc");

// Box properties.
inline constexpr UInt32 kAudioBoxPropertyBoxUID = fourcc("buid");
// The box and device transport-type selectors share one code, as do the device and stream latency
// selectors. A single switch cannot list both as separate cases, so the object being queried
// decides which meaning applies.
inline constexpr UInt32 kAudioBoxPropertyTransportType = fourcc("tran");
inline constexpr UInt32 kAudioBoxPropertyHasAudio = fourcc("bhau");
inline constexpr UInt32 kAudioBoxPropertyHasVideo = fourcc("bhvi");
inline constexpr UInt32 kAudioBoxPropertyHasMIDI = fourcc("bhmi");
inline constexpr UInt32 kAudioBoxPropertyIsProtected = fourcc("bpro");
inline constexpr UInt32 kAudioBoxPropertyAcquired = fourcc("bxon");
inline constexpr UInt32 kAudioBoxPropertyAcquisitionFailed = fourcc("bxof");
inline constexpr UInt32 kAudioBoxPropertyDeviceList = fourcc("bdv#");

// Device properties.
inline constexpr UInt32 kAudioDevicePropertyDeviceUID = fourcc("uid ");
inline constexpr UInt32 kAudioDevicePropertyModelUID = fourcc("muid");
// This has the same value as kAudioBoxPropertyTransportType.
inline constexpr UInt32 kAudioDevicePropertyTransportType = fourcc("tran");
inline constexpr UInt32 kAudioDevicePropertyRelatedDevices = fourcc("akin");
inline constexpr UInt32 kAudioDevicePropertyClockDomain = fourcc("clkd");
inline constexpr UInt32 kAudioDevicePropertyDeviceIsAlive = fourcc("livn");
inline constexpr UInt32 kAudioDevicePropertyDeviceIsRunning = fourcc("goin");
inline constexpr UInt32 kAudioDevicePropertyDeviceCanBeDefaultDevice = fourcc("dflt");
inline constexpr UInt32 kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = fourcc("sflt");
inline constexpr UInt32 kAudioDevicePropertyLatency = fourcc("ltnc");
inline constexpr UInt32 kAudioDevicePropertySafetyOffset = fourcc("saft");
inline constexpr UInt32 kAudioDevicePropertyPreferredChannelsForStereo = fourcc("dch2");
inline constexpr UInt32 kAudioDevicePropertyPreferredChannelLayout = fourcc("srnd");
inline constexpr UInt32 kAudioDevicePropertyStreams = fourcc("stm#");
inline constexpr UInt32 kAudioDevicePropertyNominalSampleRate = fourcc("nsrt");
inline constexpr UInt32 kAudioDevicePropertyAvailableNominalSampleRates = fourcc("nsr#");
inline constexpr UInt32 kAudioDevicePropertyIcon = fourcc("icon");
inline constexpr UInt32 kAudioDevicePropertyIsHidden = fourcc("hidn");
inline constexpr UInt32 kAudioDevicePropertyZeroTimeStampPeriod = fourcc("ring");
// This is a transport-type value, not a property selector.
inline constexpr UInt32 kAudioDeviceTransportTypeVirtual = fourcc("virt");

// Stream properties.
inline constexpr UInt32 kAudioStreamPropertyIsActive = fourcc("sact");
inline constexpr UInt32 kAudioStreamPropertyDirection = fourcc("sdir");
inline constexpr UInt32 kAudioStreamPropertyTerminalType = fourcc("term");
inline constexpr UInt32 kAudioStreamPropertyStartingChannel = fourcc("schn");
// This has the same value as kAudioDevicePropertyLatency.
inline constexpr UInt32 kAudioStreamPropertyLatency = fourcc("ltnc");
inline constexpr UInt32 kAudioStreamPropertyVirtualFormat = fourcc("sfmt");
inline constexpr UInt32 kAudioStreamPropertyPhysicalFormat = fourcc("pft ");
inline constexpr UInt32 kAudioStreamPropertyAvailableVirtualFormats = fourcc("sfma");
inline constexpr UInt32 kAudioStreamPropertyAvailablePhysicalFormats = fourcc("pfta");
// These two are terminal-type values, not selectors.
inline constexpr UInt32 kAudioStreamTerminalTypeMicrophone = fourcc("micr");
inline constexpr UInt32 kAudioStreamTerminalTypeSpeaker = fourcc("spkr");

// Control properties.
inline constexpr UInt32 kAudioControlPropertyScope = fourcc("cscp");
inline constexpr UInt32 kAudioControlPropertyElement = fourcc("celm");
inline constexpr UInt32 kAudioLevelControlPropertyScalarValue = fourcc("lcsv");
inline constexpr UInt32 kAudioLevelControlPropertyDecibelValue = fourcc("lcdv");
inline constexpr UInt32 kAudioLevelControlPropertyDecibelRange = fourcc("lcdr");
inline constexpr UInt32 kAudioLevelControlPropertyConvertScalarToDecibels = fourcc("lcsd");
inline constexpr UInt32 kAudioLevelControlPropertyConvertDecibelsToScalar = fourcc("lcds");
inline constexpr UInt32 kAudioBooleanControlPropertyValue = fourcc("bcvl");
inline constexpr UInt32 kAudioStereoPanControlPropertyValue = fourcc("spcv");
inline constexpr UInt32 kAudioSelectorControlPropertyCurrentItem = fourcc("scci");
inline constexpr UInt32 kAudioSelectorControlPropertyAvailableItems = fourcc("scai");
inline constexpr UInt32 kAudioSelectorControlPropertyItemName = fourcc("scin");

// Formats and channel layouts.
inline constexpr UInt32 kAudioFormatLinearPCM = fourcc("lpcm");
// The format flags are single bits combined with bitwise OR, so float and packed together give 9.
inline constexpr UInt32 kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr UInt32 kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr UInt32 kAudioChannelLayoutTag_UseChannelDescriptions = 0;
inline constexpr UInt32 kAudioChannelLabel_Left = 1;
inline constexpr UInt32 kAudioChannelLabel_Right = 2;

// IO operations.
inline constexpr UInt32 kAudioServerPlugInIOOperationReadInput = fourcc("read");
// Read and write are the only operations that WillDoIOOperation claims and DoIOOperation carries
// out. Any other operation gets success with no work.
inline constexpr UInt32 kAudioServerPlugInIOOperationWriteMix = fourcc("rite");
