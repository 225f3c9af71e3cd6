// The node peer of the WebAssembly load benchmark: WebAssembly.compile + instantiate of
// one file with stub imports, timed inside the script.
//   node compile.js FILE ROUNDS   prints the milliseconds of each round, one a line
const fs = require('fs');
const [file, rounds] = process.argv.slice(2);
const bytes = fs.readFileSync(file);

function stubs(module) {
  const imports = {};
  for (const { module: from, name, kind } of WebAssembly.Module.imports(module)) {
    if (kind !== 'function') throw new Error(`unexpected import kind ${kind}`);
    (imports[from] ??= {})[name] = () => 0;
  }
  return imports;
}

(async () => {
  for (let i = 0; i < Number(rounds); i++) {
    const start = process.hrtime.bigint();
    const module = await WebAssembly.compile(bytes);
    const instance = await WebAssembly.instantiate(module, stubs(module));
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    if (!instance.exports._start) throw new Error('no _start');
    console.log(ms.toFixed(3));
  }
})();
