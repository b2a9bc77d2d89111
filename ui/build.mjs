// Builds the panel page into one folder the program embeds: index.html, one module script and one style
// sheet with content-hashed names, the fonts, the mascot picture and the bridge script (bridge.js).
//   node build.mjs [--out <folder>] [--site-root <https://host>]
// The folder defaults to dist/ beside this file; the site root is the account web site's address (a build
// setting shared with the program), whose domain the page names and whose pages it opens.
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { drawMascot } from './mascot.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const outIndex = process.argv.indexOf('--out');
const outDir = path.resolve(outIndex > 0 ? process.argv[outIndex + 1] : path.join(here, 'dist'));
const siteIndex = process.argv.indexOf('--site-root');
const siteRoot = siteIndex > 0 ? process.argv[siteIndex + 1] : 'https://sorvin.app';
const siteUrl = new URL(siteRoot);
if (siteUrl.protocol !== 'https:' || siteUrl.pathname !== '/' || siteUrl.search || siteUrl.hash || siteRoot.endsWith('/')) {
  throw new Error(`the site root must be "https://" and a host, with nothing after it: ${siteRoot}`);
}

// Everything of an earlier build goes, so the folder holds exactly what the page references.
rmSync(outDir, { recursive: true, force: true });
mkdirSync(path.join(outDir, 'assets'), { recursive: true });

const shortHash = (bytes) => createHash('sha256').update(bytes).digest('base64url').slice(0, 8);

const mascot1x = drawMascot(1);
const mascot2x = drawMascot(2);
const mascot2xName = `assets/pimlo-${shortHash(mascot2x)}.png`;
writeFileSync(path.join(outDir, mascot2xName), mascot2x);

// The mascot reaches the script as a module: the small picture inline, the sharp one as a file.
const mascotModule = {
  name: 'panel-mascot',
  setup(build) {
    build.onResolve({ filter: /^panel:mascot$/ }, () => ({ path: 'mascot', namespace: 'panel' }));
    build.onLoad({ filter: /.*/, namespace: 'panel' }, () => ({
      loader: 'js',
      contents:
        `export const mascot1x = ${JSON.stringify(`data:image/png;base64,${mascot1x.toString('base64')}`)};\n` +
        `export const mascot2x = ${JSON.stringify(`/${mascot2xName}`)};\n`,
    }));
  },
};

// The account web site as the page uses it: its domain name, its home page and its settings page.
const siteModule = {
  name: 'panel-site',
  setup(build) {
    build.onResolve({ filter: /^panel:site$/ }, () => ({ path: 'site', namespace: 'panel-site' }));
    build.onLoad({ filter: /.*/, namespace: 'panel-site' }, () => ({
      loader: 'js',
      contents:
        `export const siteDomain = ${JSON.stringify(siteUrl.host)};\n` +
        `export const siteHomeUrl = ${JSON.stringify(siteRoot)};\n` +
        `export const siteSettingsUrl = ${JSON.stringify(`${siteRoot}/app/settings#worker`)};\n`,
    }));
  },
};

const result = await esbuild.build({
  absWorkingDir: here,
  entryPoints: { index: 'src/index.js', 'index-style': 'styles/index.css' },
  outdir: outDir,
  entryNames: 'assets/[name]-[hash]',
  assetNames: 'assets/[name]-[hash]',
  publicPath: '/',
  bundle: true,
  format: 'esm',
  minify: true,
  target: ['chrome110', 'safari16'],
  loader: { '.woff2': 'file', '.woff': 'file' },
  plugins: [mascotModule, siteModule],
  metafile: true,
  legalComments: 'none',
  logLevel: 'warning',
});

const outputs = Object.keys(result.metafile.outputs).map((p) => path.relative(outDir, path.resolve(here, p)));
const script = outputs.find((p) => p.endsWith('.js'));
const sheet = outputs.find((p) => p.endsWith('.css'));
if (!script || !sheet) throw new Error(`the build made no script or no style sheet: ${outputs.join(', ')}`);

const page = `<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>Sorvin Worker</title>
    <script type="module" crossorigin src="/${script}"></script>
    <link rel="stylesheet" crossorigin href="/${sheet}" />
  </head>
  <body>
    <div id="root"></div>
  </body>
</html>
`;
writeFileSync(path.join(outDir, 'index.html'), page);
// The bridge goes as it is: the program puts it in the window before the page (its addresses written in).
copyFileSync(path.join(here, 'src/bridge.js'), path.join(outDir, 'bridge.js'));
