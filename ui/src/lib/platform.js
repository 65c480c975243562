// What the page shows differently on each platform the program reports: one table per platform,
// with the texts and the word the hotkey recorder writes for the system key. Behaviour that
// differs (the Windows-only features) follows `isWindows`; Linux behaves as macOS.
//
// A rich text is a list of parts: a string, or {b: string} for a bold part.

const MACOS = {
  saveBadge: '⌘S',
  systemKey: 'cmd',
  hotkeyExample: 'cmd+shift+m',
  openExample: '/Applications/OBS.app ou ',
  steps: ['1 · Acessibilidade', '2 · Placa', '3 · Pronto'],
  permission: {
    heading: 'Libere o ferrowave na Acessibilidade',
    intro: [
      'O macOS só deixa um app apertar teclas por você com essa permissão. Sem ela, ',
      { b: 'atalhos' },
      ' e ',
      { b: 'Digitar texto' },
      ' não funcionam.'
    ],
    steps: [
      ['Clique em ', { b: 'Abrir Ajustes' }, '.'],
      ['Em ', { b: 'Privacidade e Segurança › Acessibilidade' }, ', ligue o ', { b: 'ferrowave' }, '.'],
      ['Se o Mac pedir, use sua senha ou o Touch ID.'],
      ['Volte para cá: esta tela muda sozinha.']
    ],
    button: 'Abrir Ajustes',
    // The picture of the system settings window, with the program's switch.
    settingsPicture: true
  },
  micMissing: [
    { b: 'Não encontrei o mic virtual.' },
    ' O ferrowave instala o driver dele: o Mac pede sua senha e o som para uns 2 segundos.'
  ],
  ownMic: 'O driver do mic virtual vem com o ferrowave.',
  // The "toggleVirtualMic" key's box.
  virtualMicKey: [
    'Liga e desliga o mic virtual. Não fica salvo: ao abrir o app vale o interruptor ',
    { b: 'Mic virtual' },
    ', e mudar o interruptor e salvar vale na hora. Sem o DriftWell ou o VB-Cable, o OLED avisa e o mic virtual continua desligado.'
  ],
  // After "escolha {device} como microfone." in the settings view.
  micInUse: 'Ligado, o mic fica em uso o tempo todo e fones Bluetooth entram no modo de chamada.',
  // A device of another driver: null names that driver and links to its site.
  foreignMic: null
};

const LINUX = {
  saveBadge: 'Ctrl+S',
  systemKey: 'super',
  hotkeyExample: 'ctrl+shift+m',
  openExample: '/home/voce/Sons/intro.mp3 ou ',
  steps: ['1 · Permissão', '2 · Placa', '3 · Pronto'],
  permission: {
    heading: 'Deixe o ferrowave apertar teclas',
    intro: [
      'No Linux, é a sua sessão gráfica que deixa um app apertar teclas por você. Sem essa permissão, ',
      { b: 'atalhos' },
      ' e ',
      { b: 'Digitar texto' },
      ' não funcionam.'
    ],
    steps: [
      ['Clique em ', { b: 'Pedir permissão' }, '.'],
      [
        'No Wayland (GNOME ou KDE), o sistema pergunta se o ferrowave pode controlar o teclado. No GNOME, ligue ',
        { b: 'Permitir interação remota' },
        ' e clique em ',
        { b: 'Compartilhar' },
        '; no KDE, clique em ',
        { b: 'Permitir' },
        '. Em alguns sistemas, a pergunta volta sempre que o ferrowave abre.'
      ],
      [
        'No X11 não aparece pergunta: basta o servidor X ter a extensão ',
        { b: 'XTEST' },
        ', que já vem ligada. Se esta tela não mudar, abra o ferrowave de dentro da sua sessão gráfica e confira se o X não foi iniciado sem a XTEST.'
      ],
      ['Volte para cá: esta tela muda sozinha.']
    ],
    button: 'Pedir permissão',
    // Linux has no settings window for this: the text takes the whole width.
    settingsPicture: false
  },
  micMissing: [
    { b: 'Não encontrei o mic virtual.' },
    ' O ferrowave cria o mic virtual no seu servidor de áudio (PulseAudio ou PipeWire): não pede senha e o som não para.'
  ],
  ownMic: 'O mic virtual é um dispositivo que o ferrowave cria no seu servidor de áudio.',
  virtualMicKey: [
    'Liga e desliga o mic virtual. Não fica salvo: ao abrir o app vale o interruptor ',
    { b: 'Mic virtual' },
    ', e mudar o interruptor e salvar vale na hora. Sem o mic virtual do ferrowave (instale em Ajustes), o OLED avisa e o mic virtual continua desligado.'
  ],
  // The route idles, and the microphone with it, while no program records from the device.
  micInUse:
    'Ligado, seu mic só fica em uso enquanto algum app grava do mic virtual, e só então fones Bluetooth entram no modo de chamada.',
  // No other driver exists here: the device is someone's own, and the program offers its own.
  foreignMic: 'O mic virtual do ferrowave não está instalado: ele usa este dispositivo no lugar.'
};

const WINDOWS = {
  saveBadge: 'Ctrl+S',
  systemKey: 'win',
  hotkeyExample: 'ctrl+shift+m',
  openExample: 'obs64.exe, C:\\Sons\\intro.mp3 ou ',
  steps: ['1 · Placa', '2 · Pronto'],
  // Windows lets every program press keys: the first run has no permission step.
  permission: null,
  micMissing: [
    { b: 'Não encontrei o VB-Cable.' },
    ' É o driver que cria o microfone virtual. O ferrowave baixa o instalador oficial da VB-Audio e abre. Depois, reinicie o computador.'
  ],
  ownMic: MACOS.ownMic,
  virtualMicKey: MACOS.virtualMicKey,
  micInUse: MACOS.micInUse,
  foreignMic: null
};

const TABLES = { macos: MACOS, linux: LINUX, windows: WINDOWS };

/** The table of a platform; before the program has answered, and for an unknown answer, macOS. */
export function platformTexts(platform) {
  return Object.hasOwn(TABLES, platform) ? TABLES[platform] : MACOS;
}
