;; The message-path guest of the runtime benchmark: an allocator that starts over once
;; every buffer is back, and a handler that echoes the message.
(module
  (memory (export "memory") 2)
  (global $next (mut i32) (i32.const 1024))
  (global $live (mut i32) (i32.const 0))
  (func (export "kyr_alloc") (param $size i32) (result i32)
    (local $p i32)
    (local.set $p (global.get $next))
    (global.set $next (i32.add (global.get $next) (local.get $size)))
    (global.set $live (i32.add (global.get $live) (i32.const 1)))
    (local.get $p))
  (func (export "kyr_dealloc") (param $ptr i32) (param $len i32)
    (global.set $live (i32.sub (global.get $live) (i32.const 1)))
    (if (i32.eqz (global.get $live)) (then (global.set $next (i32.const 1024)))))
  (func (export "kyr_module_init") (result i32) (i32.const 0))
  (func (export "kyr_module_handle") (param $m i32) (param $len i32) (param $q i32) (param $cap i32) (result i32)
    (memory.copy (local.get $q) (local.get $m) (local.get $len))
    (local.get $len)))
