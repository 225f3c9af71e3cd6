// The node peer of the start-up benchmarks: compiles and instantiates WebAssembly
// modules with stub imports and runs their init, as the host does with the echo example.
//   node --expose-gc instances.js start - FILE...   prints the ms from the script's start
//                                                    until every instance is ready
//   node --expose-gc instances.js rss COUNT FILE...  prints (RSS holding COUNT instances -
//                                                    RSS holding none) / COUNT in bytes
const fs = require('fs');
const start = process.hrtime.bigint();
const [mode, arg, ...files] = process.argv.slice(2);
const imports = { kyr: { log: () => 0 } };

function instantiate(file) {
  const module = new WebAssembly.Module(fs.readFileSync(file));
  const instance = new WebAssembly.Instance(module, imports);
  if (instance.exports.kyr_module_init() !== 0) throw new Error(`init failed: ${file}`);
  return instance;
}

if (mode === 'start') {
  const held = files.map(instantiate);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  console.log(ms.toFixed(3), held.length);
} else if (mode === 'rss') {
  const count = Number(arg);
  const settle = () => { global.gc(); global.gc(); return process.memoryUsage().rss; };
  // Each instance from its own file, as the host loads each module from its own bundle.
  const before = settle();
  const held = [];
  for (let i = 0; i < count; i++) held.push(instantiate(files[i % files.length]));
  const after = settle();
  console.log(((after - before) / count).toFixed(0), held.length);
} else {
  throw new Error('usage: instances.js start|rss ARG FILE...');
}
