// Pure helpers of the settings view.

/** The outside virtual-cable driver offered on each platform. */
export function outsideDriver(isWindows) {
  return isWindows
    ? { name: 'VB-Cable', url: 'https://vb-audio.com/Cable/', install: 'Instalar VB-Cable' }
    : { name: 'DriftWell', url: 'https://driftwell.audio/download', install: 'Instalar mic virtual' };
}

/** Whether the device is the one our own driver publishes. */
export function isOwnDevice(name) {
  return typeof name === 'string' && name.toLowerCase() === 'ferrowave mic';
}

/** Options of the microphone select: the system default, a missing saved one, then the inputs. */
export function micOptions(inputs, current) {
  const options = [{ value: '', text: 'Padrão do sistema' }];
  const names = [...new Set(inputs ?? [])];
  if (current !== null && current !== undefined && current !== '' && !names.includes(current)) {
    options.push({ value: current, text: `${current} (desconectado)` });
  }
  for (const name of names) options.push({ value: name, text: name });
  return options;
}

/** The name a meeting program lists for the virtual device: VB-Cable records on its output end. */
export function meetingMicName(name) {
  const prefix = 'CABLE Input';
  if (name.slice(0, prefix.length).toLowerCase() === prefix.toLowerCase()) {
    return 'CABLE Output' + name.slice(prefix.length);
  }
  return name;
}

/** Rows of the "Sobre" card. */
export function aboutRows(version, firmware, connected) {
  return [
    ['Versão do app', version ? version : '—'],
    ['Firmware da placa', firmware === null || firmware === undefined ? '—' : String(firmware)],
    ['Placa', connected ? 'conectada' : 'desconectada']
  ];
}
