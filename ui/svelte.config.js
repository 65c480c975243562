import adapter from '@sveltejs/adapter-static';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  kit: {
    adapter: adapter({ pages: 'build', assets: 'build', fallback: undefined, precompress: false, strict: true }),
    // A fixed version name keeps builds reproducible.
    version: { name: '1' },
    // Written into the prerendered page as a <meta http-equiv>, so it holds wherever the page is
    // served from. The page's scripts, styles and icon come from its own origin; the router's
    // inline start script is allowed by its hash; only style attributes may be inline. The
    // program's channel is the window's message handler, or the test host's own origin.
    csp: {
      mode: 'hash',
      directives: {
        'default-src': ['none'],
        'script-src': ['self'],
        'style-src': ['self'],
        'style-src-attr': ['unsafe-inline'],
        'img-src': ['self'],
        'connect-src': ['self'],
        'base-uri': ['none'],
        'form-action': ['none']
      }
    }
  }
};

export default config;
