// Installed in the page before it runs: a host whose answers the test controls.
// window.__fake.answers[cmd] = value | {err: value} | 'hold' (answered later by __fake.release).
// window.__fake.calls lists the command names in order; __fake.sent keeps every command with its
// arguments, in order.
export function installFakeBridge(answers) {
  const fake = {
    calls: [],
    sent: [],
    answers,
    held: {},
    listeners: {},
    nextListener: 1,
    release(cmd, reply) {
      const resolve = fake.held[cmd];
      delete fake.held[cmd];
      resolve(reply);
    },
    emit(event, payload) {
      for (const [id, l] of Object.entries(fake.listeners)) {
        if (l.event === event) window.__FERROWAVE_DISPATCH__(l.handler, { event, id: Number(id), payload });
      }
    }
  };
  window.__fake = fake;
  window.__FERROWAVE_IPC__ = {
    post({ cmd, args }) {
      fake.calls.push(cmd);
      fake.sent.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (cmd === 'plugin:event|listen') {
        const id = fake.nextListener++;
        fake.listeners[id] = { event: args.event, handler: args.handler };
        return Promise.resolve({ ok: id });
      }
      if (cmd === 'plugin:event|unlisten') {
        delete fake.listeners[args.eventId];
        return Promise.resolve({ ok: null });
      }
      const answer = fake.answers[cmd];
      if (answer === 'hold') return new Promise((resolve) => (fake.held[cmd] = resolve));
      if (answer && typeof answer === 'object' && 'err' in answer) return Promise.resolve(answer);
      return Promise.resolve({ ok: answer === undefined ? null : answer });
    }
  };
}

export function defaultAnswers(overrides = {}) {
  return {
    get_config: {
      version: 1,
      pages: [{ name: 'Início', keys: Array(12).fill(null) }],
      pots: [
        { label: 'Volume', target: { type: 'master' } },
        { label: 'Mic', target: { type: 'mic' } }
      ],
      virtualMic: false,
      micDevice: null,
      autostart: true,
      setupDone: true
    },
    config_error: null,
    device_status: false,
    platform: 'macos',
    app_info: { version: '1.0.0', firmware: null, supportedFirmware: 1 },
    virtual_mic_device: null,
    audio_inputs: ['Microfone interno'],
    ...overrides
  };
}
