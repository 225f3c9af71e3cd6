;; A WebAssembly module: its one service answers every request with the request's own
;; bytes. The host places the request at $msg and gives $cap bytes at $out for the answer.
(module
  (import "kyr" "log" (func $log (param i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "echo-wasm ready")
  (func (export "kyr_module_init") (result i32)
    ;; level 2 is info
    (drop (call $log (i32.const 2) (i32.const 16) (i32.const 15)))
    (i32.const 0))
  (func (export "kyr_module_handle") (param $msg i32) (param $len i32) (param $out i32) (param $cap i32) (result i32)
    ;; An answer that does not fit is refused rather than cut short.
    (if (i32.gt_u (local.get $len) (local.get $cap)) (then (return (i32.const -1))))
    (memory.copy (local.get $out) (local.get $msg) (local.get $len))
    (local.get $len)))
